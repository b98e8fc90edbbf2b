#include "devcloud.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace devcloud {
namespace {

using Clock = std::chrono::system_clock;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string Rfc3339(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct TokenInfo {
  std::string username;
  Clock::time_point expiry;
};

}  // namespace

std::string OkBody(const nlohmann::json& data) {
  nlohmann::json j = {{"result", true}, {"code", 0}, {"msg", ""}};
  if (!data.is_null()) j["data"] = data;
  return j.dump();
}

std::string FailBody(std::int64_t code, std::string_view msg) {
  return nlohmann::json{{"result", false}, {"code", code}, {"msg", std::string(msg)}}.dump();
}

std::string Request::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  const std::string want = Lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return Lower(h.first) == want; });
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (Lower(k) != "cookie") continue;
    std::stringstream ss(v);
    std::string part;
    while (std::getline(ss, part, ';')) {
      auto start = part.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      part = part.substr(start);
      auto eq = part.find('=');
      if (eq == std::string::npos || part.substr(0, eq) != name) continue;
      std::string value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

nlohmann::json Request::Json() const {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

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

  static constexpr std::pair<const char*, const char*> kBases[] = {{kAccount, "/account"},
                                                                   {kCloud, "/cloud"},
                                                                   {kSync, "/sync/api/v1"},
                                                                   {kOpenApi, "/openapi/v1"}};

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
    std::string token = RandomHex(16), sid = RandomHex(16);
    tokens[token] = {username, Clock::now() + options.token_ttl};
    sessions[sid] = username;
    return {token, sid};
  }

  static Reply Json(const std::string& body, int status = 200) {
    return Reply{status, body, "application/json", {}};
  }
  static Reply Unauthorized() { return Json(FailBody(10004, "not login or login expired"), 401); }

  void InstallBuiltins() {
    auto on = [this](const char* server, const char* method, const char* path, Handler h) {
      handlers[{server, method, path}] = std::move(h);
    };

    // ---- cloud server ----
    on(kCloud, "POST", "/api/v0/login", [this](const Request& r) {
      auto body = r.Json();
      const std::string code = body.is_object() && body.value("code", nlohmann::json()).is_string()
                                   ? body["code"].get<std::string>()
                                   : std::string();
      std::string username;
      if (auto it = codes.find(code); !code.empty() && it != codes.end()) {
        username = it->second;
        codes.erase(it);
      } else if (!code.empty()) {
        for (const auto& [name, a] : accounts) {
          if (a.code == code) username = name;
        }
      }
      auto a = accounts.find(username);
      if (a == accounts.end()) return Json(FailBody(10006, "code check error"));
      auto [token, sid] = NewSession(username);
      const Account& acc = a->second;
      nlohmann::json data = {{"nexusid", acc.nexusid},
                             {"openid", acc.openid},
                             {"uid", std::to_string(acc.uid)},
                             {"token", token},
                             {"username", acc.username},
                             {"nickname", acc.nickname},
                             {"region", acc.region},
                             {"profile_image", acc.profile_image},
                             {"machine_id", r.Header("X-Machine-ID")},
                             {"email", acc.email},
                             {"phone", acc.phone},
                             {"wechat_nickname", acc.wechat_nickname},
                             {"expiry", Rfc3339(tokens[token].expiry)},
                             {"file_size_max", options.file_size_max},
                             {"refresh_cycle", options.refresh_cycle},
                             {"session_id", sid}};
      return Json(OkBody(data));
    });
    on(kCloud, "GET", "/api/v0/refresh", [this](const Request& r) {
      auto acc = AccountByToken(r);
      if (!acc) return Unauthorized();
      std::string old =
          r.Header("token").empty() ? r.Cookie("token").value_or("") : r.Header("token");
      tokens.erase(old);
      std::string token = RandomHex(16);
      tokens[token] = {acc->username, Clock::now() + options.token_ttl};
      nlohmann::json info = {{"UID", acc->uid},
                             {"UserName", acc->username},
                             {"NickName", acc->nickname},
                             {"ProfileImage", acc->profile_image},
                             {"Region", acc->region},
                             {"Email", acc->email},
                             {"Phone", acc->phone},
                             {"WechatName", acc->wechat_nickname},
                             {"TimeOut", 0}};
      nlohmann::json data = {{"token", token},
                             {"expiry", Rfc3339(tokens[token].expiry)},
                             {"file_size_max", options.file_size_max},
                             {"refresh_cycle", options.refresh_cycle},
                             {"info", info}};
      return Json(OkBody(data));
    });
    on(kCloud, "GET", "/api/v0/logout", [this](const Request& r) {
      if (!AccountByToken(r)) return Unauthorized();
      tokens.erase(r.Header("token").empty() ? r.Cookie("token").value_or("") : r.Header("token"));
      return Json(OkBody());
    });
    on(kCloud, "GET", "/api/v0/nexusAccessToken", [this](const Request& r) {
      auto acc = AccountByToken(r);
      if (!acc) return Unauthorized();
      std::string token = r.Cookie("token").value_or(r.Header("token"));
      if (r.Param("key") != Md5Hex(options.access_token_key + token))
        return Json(FailBody(10000, "param invalid"));
      return Json(OkBody({{"access_token", "nat-" + RandomHex(16)}}));
    });
    on(kCloud, "GET", "/api/v0/access/list", [this](const Request& r) {
      if (!AccountByToken(r)) return Unauthorized();
      if (whitelist.empty()) return Json(FailBody(2004, "record not exist"));
      return Json(OkBody(whitelist));
    });

    // ---- account server ----
    on(kAccount, "GET", "/oauth2/logout", [this](const Request& r) {
      if (auto sid = r.Cookie("halcyon")) sessions.erase(*sid);
      return Json(OkBody());
    });
    on(kAccount, "GET", "/api/daemon/registerloginkey", [this](const Request& r) {
      auto acc = AccountBySession(r);
      if (!acc) return Unauthorized();
      if (r.Param("username") != acc->username) return Json(R"({"autoLoginKey":""})", 403);
      return Json(nlohmann::json{{"autoLoginKey", "alk-" + RandomHex(16)}}.dump());
    });
    on(kAccount, "POST", "/api/daemon/userinfo", [this](const Request& r) {
      auto acc = AccountBySession(r);
      if (!acc) return Unauthorized();
      auto body = r.Json();
      if (!body.is_object() || !body.value("nickname", nlohmann::json()).is_string()) {
        return Json(FailBody(10001, "params format error"));
      }
      const std::string nick = body["nickname"].get<std::string>();
      if (nick.empty() || nick.size() > 32 || nick.find_first_of("<>") != std::string::npos) {
        return Json(FailBody(10011, "nickname illegal"));
      }
      auto last = nick_changes.find(acc->username);
      if (last != nick_changes.end() && Clock::now() - last->second < std::chrono::hours(24)) {
        return Json(FailBody(10021, "nickname update once for one day"));
      }
      nick_changes[acc->username] = Clock::now();
      accounts[acc->username].nickname = nick;
      return Json(OkBody());
    });
    on(kAccount, "GET", "/api/key",
       [this](const Request&) { return Json(OkBody(Base64(PublicPemLocked()))); });
  }

  // The RSA key pair is made on first use; generation takes a while.
  std::string PublicPemLocked() {
    if (!public_pem.empty()) return public_pem;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_PUBKEY(bio, key) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      public_pem.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
    EVP_PKEY_free(key);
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
      return;
    }
    Request r = Record(hr);
    std::optional<Answer> scripted;
    Handler handler;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      auto s = scripts.find({r.method, r.full_path});
      if (s != scripts.end() && !s->second.empty()) {
        scripted = std::move(s->second.front());
        s->second.pop_front();
      } else if (auto h = handlers.find({r.server, r.method, r.path}); h != handlers.end()) {
        handler = h->second;
      }
    }
    cv.notify_all();
    if (scripted) {
      if (scripted->delay.count() > 0) Delay(scripted->delay);
      res.status = scripted->status;
      if (scripted->truncate) {
        auto body = std::make_shared<std::string>(scripted->body);
        res.set_content_provider(body->size() * 2 + 1, scripted->content_type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset < body->size())
                                     sink.write(body->data() + offset, body->size() - offset);
                                   return false;  // ends the connection before the announced length
                                 });
      } else {
        res.set_content(scripted->body, scripted->content_type);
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
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type);
  }

  void Control(const httplib::Request& hr, httplib::Response& res);
  bool Seed(const nlohmann::json& seed, std::string* error);
};

void Server::Impl::Control(const httplib::Request& hr, httplib::Response& res) {
  auto body = nlohmann::json::parse(hr.body, nullptr, false);
  std::lock_guard lock(mu);
  if (hr.path == "/_devcloud/requests" && hr.method == "GET") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : requests) {
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [k, v] : r.headers) headers.push_back({k, v});
      out.push_back({{"server", r.server},
                     {"method", r.method},
                     {"path", r.path},
                     {"full_path", r.full_path},
                     {"query", r.query},
                     {"headers", headers},
                     {"body", r.body}});
    }
    res.set_content(out.dump(), "application/json");
  } else if (hr.path == "/_devcloud/requests/clear" && hr.method == "POST") {
    requests.clear();
    res.set_content("{}", "application/json");
  } else if (hr.path == "/_devcloud/script" && hr.method == "POST" && body.is_object()) {
    Answer a;
    a.status = body.value("status", 200);
    a.body = body.value("body", std::string());
    a.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    a.truncate = body.value("truncate", false);
    scripts[{body.value("method", std::string("GET")), body.value("path", std::string())}]
        .push_back(a);
    res.set_content("{}", "application/json");
  } else if (hr.path == "/_devcloud/seed" && hr.method == "POST") {
    std::string error;
    if (!Seed(body, &error)) {
      res.status = 400;
      res.set_content(nlohmann::json{{"error", error}}.dump(), "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  } else if (hr.path == "/_devcloud/code" && hr.method == "POST" && body.is_object()) {
    std::string user = body.value("username", std::string());
    if (!accounts.contains(user)) {
      res.status = 404;
      return;
    }
    std::string code = RandomHex(8);
    codes[code] = user;
    res.set_content(nlohmann::json{{"code", code}}.dump(), "application/json");
  } else {
    res.status = 404;
  }
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->InstallBuiltins();
}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  if (impl_->started) return true;
  if (!impl_->http.is_valid()) {
    if (error) *error = "cannot load the TLS certificate or key";
    return false;
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Dispatch(req, res);
  };
  impl_->http.Get(".*", handler);
  impl_->http.Post(".*", handler);
  impl_->http.Put(".*", handler);
  impl_->http.Delete(".*", handler);
  impl_->http.Patch(".*", handler);
  impl_->http.Options(".*", handler);
  // Short keep-alive so that Stop does not wait long for idle client
  // connections.
  impl_->http.set_keep_alive_timeout(1);
  int port = impl_->options.port == 0
                 ? impl_->http.bind_to_any_port(impl_->options.host)
                 : (impl_->http.bind_to_port(impl_->options.host, impl_->options.port)
                        ? impl_->options.port
                        : -1);
  if (port <= 0) {
    if (error)
      *error =
          "cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port);
    return false;
  }
  impl_->port = port;
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // Wait until the listener accepts.
  for (int i = 0; i < 500 && !impl_->http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  impl_->started = true;
  return true;
}

void Server::Stop() {
  if (!impl_->started) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->started = false;
}

int Server::port() const { return impl_->port; }
std::string Server::Origin() const {
  const bool tls = !impl_->options.tls_cert_file.empty() && !impl_->options.tls_key_file.empty();
  return (tls ? "https://" : "http://") + impl_->options.host + ":" + std::to_string(impl_->port);
}
std::string Server::AccountURL() const { return Origin() + "/account"; }
std::string Server::CloudURL() const { return Origin() + "/cloud"; }
std::string Server::SyncURL() const { return Origin() + "/sync/api/v1"; }
std::string Server::OpenApiURL() const { return Origin() + "/openapi/v1"; }

nlohmann::json Server::BaseURLs() const {
  return {{"account", AccountURL()},
          {"cloud", CloudURL()},
          {"sync", SyncURL()},
          {"openapi", OpenApiURL()},
          {"port", port()}};
}

void Server::AddAccount(Account account) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts[account.username] = std::move(account);
}

bool Server::Impl::Seed(const nlohmann::json& seed, std::string* error) {
  if (!seed.is_object()) {
    if (error) *error = "seed is not a JSON object";
    return false;
  }
  try {
    std::lock_guard lock(mu);
    for (const auto& a : seed.value("accounts", nlohmann::json::array())) {
      Account acc;
      acc.username = a.at("username").get<std::string>();
      acc.password = a.value("password", "");
      acc.uid = a.value("uid", std::int64_t{0});
      acc.nexusid = a.value("nexusid", "");
      acc.openid = a.value("openid", "");
      acc.nickname = a.value("nickname", acc.username);
      acc.region = a.value("region", "CN");
      acc.email = a.value("email", "");
      acc.phone = a.value("phone", "");
      acc.profile_image = a.value("profile_image", "");
      acc.wechat_nickname = a.value("wechat_nickname", "");
      acc.code = a.value("code", "");
      accounts[acc.username] = acc;
    }
    if (seed.contains("whitelist")) whitelist = seed["whitelist"];
    if (seed.contains("access_token_key")) options.access_token_key = seed["access_token_key"];
    if (seed.contains("token_ttl_seconds")) {
      options.token_ttl = std::chrono::seconds(seed["token_ttl_seconds"].get<std::int64_t>());
    }
    if (seed.contains("file_size_max")) options.file_size_max = seed["file_size_max"];
    if (seed.contains("refresh_cycle")) options.refresh_cycle = seed["refresh_cycle"];
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  return true;
}

bool Server::LoadSeed(const nlohmann::json& seed, std::string* error) {
  return impl_->Seed(seed, error);
}

bool Server::LoadSeedFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) {
    if (error) *error = path + " is not JSON";
    return false;
  }
  return LoadSeed(j, error);
}

void Server::SetWhitelist(nlohmann::json list) {
  std::lock_guard lock(impl_->mu);
  impl_->whitelist = std::move(list);
}

std::string Server::IssueCode(const std::string& username) {
  std::lock_guard lock(impl_->mu);
  std::string code = RandomHex(8);
  impl_->codes[code] = username;
  return code;
}

std::pair<std::string, std::string> Server::OpenSession(const std::string& username) {
  std::lock_guard lock(impl_->mu);
  return impl_->NewSession(username);
}

std::optional<Account> Server::FindAccount(const std::string& username) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->accounts.find(username);
  if (it == impl_->accounts.end()) return std::nullopt;
  return it->second;
}

bool Server::TokenValid(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tokens.find(token);
  return it != impl_->tokens.end() && it->second.expiry > Clock::now();
}

bool Server::SessionValid(const std::string& session_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.contains(session_id);
}

const Options& Server::options() const { return impl_->options; }

std::string Server::PublicKeyPem() {
  std::lock_guard lock(impl_->mu);
  return impl_->PublicPemLocked();
}

void Server::Script(std::string method, std::string full_path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[{std::move(method), std::move(full_path)}].push_back(std::move(answer));
}

void Server::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<Request> Server::RequestsTo(std::string_view full_path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests) {
    if (r.full_path == full_path) out.push_back(r);
  }
  return out;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool Server::WaitForRequests(std::string_view full_path, std::size_t count,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(impl_->requests.begin(), impl_->requests.end(),
                             [&](const Request& r) { return r.full_path == full_path; })) >= count;
  });
}

void Server::Handle(std::string server, std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{std::move(server), std::move(method), std::move(path)}] = std::move(handler);
}

}  // namespace devcloud
