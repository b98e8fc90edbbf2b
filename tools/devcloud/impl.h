// The state and plumbing of devcloud's listener, shared by the files of the
// stand-in servers (account_server.cpp, account_manage.cpp, helper_routes.cpp,
// cloud_server.cpp, app_storage.cpp, sync_server.cpp, unlock.cpp,
// object_stores.cpp).
//
// Every route below a server's base path is a member function of
// Server::Impl, Reply Name(const Request&), declared below with the others of
// its file; each file ends with its route table, one
// On(server, method, path, &Impl::Name) line a route. The object-store
// stand-ins are chosen by the Host header instead (UpyunRequest,
// UcloudRequest in object_stores.cpp).
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "devcloud.h"
#include "util.h"

namespace devcloud {

using Handler = Server::Handler;

struct TokenInfo {
  std::string username;
  Clock::time_point expiry;
};

// A local user of a machine bound to an account (account_manage.cpp).
struct LocalBinding {
  std::string username;  // the account
  std::string nimoid;    // the machine's device identifier
  std::string uuid;      // the local user
  std::string name;
};

// A verification code sent to a phone number or e-mail address.
struct IssuedCode {
  std::string code;
  std::string username;  // the account that asked
  Clock::time_point sent;
};

// A text member of a JSON body; nullopt when the body is no object or the
// member is absent or not text.
inline std::optional<std::string> TextMember(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The plaintext of a field encrypted with key (Base64 of one PKCS #1 v1.5
// block); nullopt when it does not decrypt.
std::optional<std::string> RsaDecrypt(EVP_PKEY* key, std::string_view base64);

struct Server::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        server(options.tls_cert_file.empty() || options.tls_key_file.empty()
                   ? std::make_unique<httplib::Server>()
                   : std::make_unique<httplib::SSLServer>(options.tls_cert_file.c_str(),
                                                          options.tls_key_file.c_str())),
        http(*server) {}

  Options options;
  std::unique_ptr<httplib::Server> server;
  httplib::Server& http;
  std::thread thread;
  int port = 0;
  bool started = false;

  // Handlers run with mu held and may call the Server's own accessors.
  mutable std::recursive_mutex mu;
  mutable std::condition_variable_any cv;  // new request recorded, or stopping
  bool stopping = false;
  std::map<std::string, Account> accounts;                // by user name
  std::map<std::string, std::string> codes;               // one-time code -> user name
  std::map<std::string, TokenInfo> tokens;                // cloud token -> owner
  std::map<std::string, std::string> sessions;            // account session id -> user name
  std::map<std::string, Clock::time_point> nick_changes;  // user name -> last change
  nlohmann::json whitelist = nlohmann::json::array();
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> scripts;
  std::vector<Request> requests;
  std::map<std::tuple<std::string, std::string, std::string>, Handler> handlers;
  std::string public_pem;
  std::string private_pem;            // PKCS #8, made with public_pem
  std::shared_ptr<EVP_PKEY> rsa_key;  // the pair public_pem belongs to
  // Local binding (helper_routes.cpp, account_manage.cpp): registered
  // device identifiers and the machine identifiers they were issued for
  // (empty when added by a test); reset codes sent, by (UBID, account).
  std::map<std::string, std::string> nimoids;
  std::map<std::pair<std::string, std::string>, std::string> reset_codes;
  // ---- account management and binding (account_manage.cpp) ----
  std::map<std::string, std::string> access_tokens;    // issued nexus access token -> user
  std::map<std::string, std::string> password_tokens;  // password token -> user name
  std::map<std::string, int> password_failures;        // user name -> failed checks
  std::map<std::string, IssuedCode> sent_codes;        // phone or e-mail -> last code
  std::map<std::string, std::string> bind_keys;        // phone or e-mail -> key to take it over
  std::map<std::string, LocalBinding> bindings;        // UBID -> binding
  std::map<std::string, std::vector<nlohmann::json>> devices;  // user name -> device records
  std::vector<S3Credential> s3_credentials;                    // issued, oldest first
  std::set<std::string> online_machines;                       // X-Machine-ID of every login
  // Objects of the stand-ins by "<store>/<bucket>", then by name.
  std::map<std::string, std::map<std::string, StoredObject>> objects;
  std::int64_t version_seconds = 0;  // last version handed out
  int version_sequence = 0;
  // Server messages waiting per user name, in queue order.
  std::map<std::string, std::vector<nlohmann::json>> message_queues;
  std::map<std::string, std::int64_t> last_msgid;  // per user name
  // Application file records by AppRecordKey.
  std::map<std::string, nlohmann::json> app_meta;

  static constexpr std::pair<const char*, const char*> kBases[] = {{kAccount, "/account"},
                                                                   {kCloud, "/cloud"},
                                                                   {kSync, "/sync/api/v1"},
                                                                   {kOpenApi, "/openapi/v1"},
                                                                   {kOss, "/oss"}};

  // ---- helpers, called with mu held ----
  std::optional<Account> AccountByToken(const Request& r) {
    std::string token = r.Header("token");
    if (token.empty()) token = r.Cookie("token").value_or("");
    auto it = tokens.find(token);
    if (it == tokens.end() || it->second.expiry <= Clock::now()) return std::nullopt;
    auto a = accounts.find(it->second.username);
    if (a == accounts.end()) return std::nullopt;
    return a->second;
  }
  std::optional<Account> AccountBySession(const Request& r) {
    std::string sid = r.Header("X-OrreryID-SessionID");
    if (sid.empty()) sid = r.Cookie("X-OrreryID-SessionID").value_or("");
    auto it = sessions.find(sid);
    if (it == sessions.end()) return std::nullopt;
    auto a = accounts.find(it->second);
    if (a == accounts.end()) return std::nullopt;
    return a->second;
  }
  std::pair<std::string, std::string> NewSession(const std::string& username) {
    std::string token = IssueSecret(RandomHex(16)), sid = IssueSecret(RandomHex(16));
    tokens[token] = {username, Clock::now() + options.token_ttl};
    sessions[sid] = username;
    return {token, sid};
  }

  static Reply Json(const std::string& body, int status = 200) {
    return Reply{status, body, "application/json", {}};
  }
  static Reply Unauthorized() { return Json(FailBody(10004, "not login or login expired"), 401); }

  // A nexus access token for the user, accepted by the open-API server.
  std::string IssueAccessTokenLocked(const std::string& username) {
    std::string token = IssueSecret("nat-" + RandomHex(16));
    access_tokens[token] = username;
    return token;
  }
  // The plaintext of a field encrypted with the served key (Base64 of one
  // PKCS #1 v1.5 block); nullopt when it does not decrypt.
  std::optional<std::string> DecryptLocked(std::string_view base64);
  // Control endpoints of account_manage.cpp; false for other paths.
  bool ControlAccount(const httplib::Request& hr, const nlohmann::json& body,
                      httplib::Response& res);
  // Messages of the cloud server (app_storage.cpp).
  void PushMessageLocked(const std::string& username, nlohmann::json message);
  // The object-store stand-ins; host is the Host header without port.
  Reply UpyunRequest(const Request& r);
  Reply UcloudRequest(const Request& r, const std::string& bucket);
  // "upyun", "ucloud" (with the bucket) or "" by the Host header.
  std::string StoreOf(const httplib::Request& hr, std::string* bucket) const {
    std::string host = Lower(hr.get_header_value("Host"));
    if (auto colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos)
      host.resize(colon);
    if (host == Lower(options.upyun_host)) return kUpyun;
    const std::string below = "." + Lower(options.ucloud_host);
    if (host.size() > below.size() && host.ends_with(below)) {
      *bucket = host.substr(0, host.size() - below.size());
      return kUcloud;
    }
    return {};
  }
  std::string StorageSignatureLocked(const std::string& cloud, const nlohmann::json& request,
                                     const std::string& date) const;
  void InstallBuiltins() {
    InstallAccountServer();
    InstallAccountManagement();
    InstallCloudServer();
    InstallSyncServer();
    InstallHelperRoutes();
    InstallUnlock();
    InstallAppStorage();
  }

  // The RSA key pair is made on first use; generation takes a while. The
  // private half stays here: the binding endpoints decrypt with it.
  std::string PublicPemLocked() {
    if (!public_pem.empty()) return public_pem;
    std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_PUBKEY(bio, key.get()) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      public_pem.assign(data, static_cast<std::size_t>(n));
      rsa_key = std::move(key);
    }
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    if (bio && rsa_key &&
        PEM_write_bio_PrivateKey(bio, rsa_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      private_pem.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
    return public_pem;
  }

  Request Record(const httplib::Request& hr) {
    Request r;
    r.method = hr.method;
    r.full_path = hr.path;
    auto q = hr.target.find('?');
    if (q != std::string::npos) r.query = hr.target.substr(q + 1);
    for (const auto& [k, v] : hr.headers) {
      // The listener adds the peer's addresses as pseudo headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      r.headers.emplace_back(k, v);
    }
    for (const auto& [k, v] : hr.params) r.params.emplace(k, v);
    r.body = hr.body;
    r.remote_port = hr.remote_port;
    r.raw_path = hr.target.substr(0, q);
    std::string bucket;
    if (std::string store = StoreOf(hr, &bucket); !store.empty()) {
      r.server = store;
      r.path = hr.path;
      return r;
    }
    for (auto [name, base] : kBases) {
      std::string_view b(base);
      if (hr.path.compare(0, b.size(), b) == 0 &&
          (hr.path.size() == b.size() || hr.path[b.size()] == '/')) {
        r.server = name;
        r.path = hr.path.substr(b.size());
        break;
      }
    }
    return r;
  }

  // Sleeps for d unless the server stops first.
  void Delay(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
  }

  void Dispatch(const httplib::Request& hr, httplib::Response& res) {
    if (hr.path.starts_with("/_devcloud/")) {
      Control(hr, res);
      std::lock_guard lock(mu);
      SaveState();
      return;
    }
    Request r = Record(hr);
    std::optional<Answer> scripted;
    Handler handler;
    std::string bucket;
    const std::string store = StoreOf(hr, &bucket);
    if (store == kUpyun) {
      handler = [this](const Request& req) { return UpyunRequest(req); };
    } else if (store == kUcloud) {
      handler = [this, bucket](const Request& req) { return UcloudRequest(req, bucket); };
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      auto s = scripts.find({r.method, r.full_path});
      if (s != scripts.end() && !s->second.empty()) {
        scripted = std::move(s->second.front());
        s->second.pop_front();
      } else if (handler) {
        // an object-store stand-in
      } else if (auto h = handlers.find({r.server, r.method, r.path}); h != handlers.end()) {
        handler = h->second;
      } else if (auto slash = r.path.rfind('/'); slash != std::string::npos && slash > 0) {
        // "/base/*" serves every "/base/<name>" (one path segment).
        auto w = handlers.find({r.server, r.method, r.path.substr(0, slash) + "/*"});
        if (w != handlers.end()) handler = w->second;
      }
    }
    cv.notify_all();
    if (scripted) {
      if (scripted->delay.count() > 0) Delay(scripted->delay);
      res.status = scripted->status;
      for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
      if (scripted->truncate) {
        auto body = std::make_shared<std::string>(scripted->body);
        res.set_content_provider(body->size() * 2 + 1, scripted->content_type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset < body->size())
                                     sink.write(body->data() + offset, body->size() - offset);
                                   return false;  // ends the connection before the announced length
                                 });
      } else {
        SetBody(hr, res, scripted->body, scripted->content_type);
      }
      return;
    }
    if (!handler) {
      res.status = 404;
      res.set_content(R"({"result":false,"code":404,"msg":"not found"})", "application/json");
      return;
    }
    Reply reply;
    {
      std::lock_guard lock(mu);
      reply = handler(r);
      SaveState();
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    SetBody(hr, res, reply.body, reply.content_type);
  }

  // The listener cuts any answer to a request with a Range header to that
  // range, whatever its status; an answer sent in chunks is left as the
  // handler made it (the stand-ins answer ranges themselves).
  static void SetBody(const httplib::Request& hr, httplib::Response& res, const std::string& body,
                      const std::string& content_type) {
    if (!hr.has_header("Range") || hr.method == "HEAD") {
      res.set_content(body, content_type);
      return;
    }
    auto shared = std::make_shared<std::string>(body);
    res.set_chunked_content_provider(
        content_type, [shared](size_t offset, httplib::DataSink& sink) {
          if (offset < shared->size())
            sink.write(shared->data() + offset, shared->size() - offset);
          else
            sink.done();
          return true;
        });
  }

  void Control(const httplib::Request& hr, httplib::Response& res);
  bool Seed(const nlohmann::json& seed, std::string* error);
  // Options::state_file; SaveState runs with mu held.
  void SaveState();
  std::string saved_state;  // what the state file holds, guarded by mu
  bool LoadState(std::string* error);

 private:
  // A route: called with mu held, answers the request.
  using Route = Reply (Impl::*)(const Request&);
  void On(const char* server, const char* method, const std::string& path, Route route) {
    handlers[{server, method, path}] = [this, route](const Request& r) {
      return (this->*route)(r);
    };
  }

  // ---- account server (account_server.cpp) ----
  void InstallAccountServer();
  Reply AccountLogout(const Request& r);
  Reply RegisterLoginKey(const Request& r);
  Reply SetNickname(const Request& r);
  Reply PublicKey(const Request& r);

  // ---- account management and local users (account_manage.cpp) ----
  void InstallAccountManagement();
  Reply CheckPassword(const Request& r);
  Reply SetPassword(const Request& r);
  Reply ResetPassword(const Request& r);
  Reply SendCode(const Request& r);
  Reply UpdatePhoneEmail(const Request& r);
  Reply UnbindPlatform(const Request& r);
  Reply DeviceList(const Request& r);
  Reply RemoveDevice(const Request& r);
  Reply MetaInfo(const Request& r);
  Reply BindLocalUser(const Request& r);
  Reply UnbindLocalUser(const Request& r);
  Reply CheckLocalUser(const Request& r);
  // The (device identifier, local user) pair of a body, both decrypted;
  // an error reply when either does not decrypt or the device is unknown.
  std::optional<Reply> LocalUserPair(const nlohmann::json& body, std::string& nimoid,
                                     std::string& uuid);
  std::map<std::string, LocalBinding>::iterator FindBinding(const std::string& nimoid,
                                                            const std::string& uuid);

  // ---- local binding for the system helper (helper_routes.cpp) ----
  void InstallHelperRoutes();
  Reply RegisterNIMOID(const Request& r);
  Reply CheckNIMOID(const Request& r);
  Reply CheckBinding(const Request& r);
  Reply SendResetCaptcha(const Request& r);
  Reply CheckResetCaptcha(const Request& r);
  // Each encrypted member of the body, decrypted, appended to out; false when
  // one is missing, not text or does not decrypt to a non-empty text.
  bool DecryptMembers(const nlohmann::json& body, std::initializer_list<const char*> names,
                      std::vector<std::string>& out);

  // ---- cloud server (cloud_server.cpp) ----
  void InstallCloudServer();
  Reply CloudLogin(const Request& r);
  Reply RefreshToken(const Request& r);
  Reply CloudLogout(const Request& r);
  Reply NexusAccessToken(const Request& r);
  Reply AccessList(const Request& r);
  Reply StorageBackend(const Request& r);
  Reply UpyunSignature(const Request& r);
  Reply UcloudSignature(const Request& r);
  // The signing endpoint of cloud ("upyun" or "ucloud").
  Reply SignStorageRequest(const Request& r, const std::string& cloud);

  // ---- messages, application files and their object store (app_storage.cpp) ----
  void InstallAppStorage();
  Reply ClientMessages(const Request& r);
  Reply AppAcl(const Request& r);
  Reply PutAppMeta(const Request& r);
  Reply GetAppMeta(const Request& r);
  Reply DeleteAppMeta(const Request& r);
  Reply SpaceUsage(const Request& r);
  Reply EmptyAppFiles(const Request& r);
  Reply OssObject(const Request& r);

  // ---- sync server (sync_server.cpp) ----
  void InstallSyncServer();
  Reply TimeVersion(const Request& r);
  Reply MachineOnline(const Request& r);
  Reply MinioAuth(const Request& r);

  // ---- open-API server (unlock.cpp) ----
  void InstallUnlock();
  Reply Unlock(const Request& r);
};

}  // namespace devcloud
