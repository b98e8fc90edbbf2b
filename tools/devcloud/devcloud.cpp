/*
 * Runs an HTTP server whose accounts, tokens, sessions, S3 credentials and stored objects can be
 * filled and read by calls on Server as well as by requests below /_devcloud/. Start restores the
 * saved state, binds the port and passes requests to Dispatch from a listener thread; Stop wakes
 * the waiters and joins that thread. Methods that reach the shared tables lock mu themselves and
 * return copies, while functions ending in Locked expect it to be held. Seed fills accounts and
 * options from JSON, and LoadState goes through it again for the saved S3 settings.
 */
#include "devcloud.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "impl.h"

namespace devcloud {

// Null data leaves the data member out altogether, so a bare success is
// {"code":0,"msg":"","result":true}. Empty arrays and objects are not null and are kept.
std::string OkBody(const nlohmann::json& data) {
  nlohmann::json j = {{"result", true}, {"code", 0}, {"msg", ""}};
  if (!data.is_null()) j["data"] = data;
  return j.dump();
}

std::string FailBody(std::int64_t code, std::string_view msg) {
  return nlohmann::json{{"result", false}, {"code", code}, {"msg", std::string(msg)}}.dump();
}

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give an empty string; HasHeader tells them apart.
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

// Searches every Cookie header in order and returns the first cookie of that name. Cookie names,
// unlike header names, are case-sensitive. For a=1; token="x=y" the name token gives x=y: the
// split is at the first equals sign and the outer quotes are dropped.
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
      // The size test keeps a value that is a single quote character from counting as both the
      // opening and the closing one.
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

// Parses without exceptions and turns a malformed body into null, so callers need only test the
// type, as CloudLogin does with is_object.
nlohmann::json Request::Json() const {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

// Answers the control requests, holding mu from here to the end, so every table is seen in one
// consistent state. Branches that read members test is_object in their condition; a request with
// another body falls through to ControlAccount and gets 404 if that declines it too.
void Server::Impl::Control(const httplib::Request& hr, httplib::Response& res) {
  auto body = nlohmann::json::parse(hr.body, nullptr, false);
  std::lock_guard lock(mu);
  if (hr.path == "/_devcloud/requests" && hr.method == "GET") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : requests) {
      // Headers go out as an array of [name, value] pairs, which keeps their order and repeated
      // names; an object would lose both.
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
    // Members left out fall back to status 200 with an empty body and no delay, for a GET. Header
    // values that are not strings are skipped.
    Answer a;
    a.status = body.value("status", 200);
    a.body = body.value("body", std::string());
    a.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    a.truncate = body.value("truncate", false);
    if (body.contains("headers") && body["headers"].is_object()) {
      for (const auto& [k, v] : body["headers"].items()) {
        if (v.is_string()) a.headers.emplace_back(k, v.get<std::string>());
      }
    }
    // Answers for the same method and path queue up behind each other. The path has to be the full
    // one, as this is the table Server::Script fills by full_path.
    scripts[{body.value("method", std::string("GET")), body.value("path", std::string())}]
        .push_back(a);
    res.set_content("{}", "application/json");
  } else if (hr.path == "/_devcloud/script/clear" && hr.method == "POST") {
    scripts.clear();
    res.set_content("{}", "application/json");
  } else if (hr.path == "/_devcloud/seed" && hr.method == "POST") {
    std::string error;
    // The body goes in unchecked because Seed itself refuses anything but an object, which gives a
    // 400 with a message here.
    if (!Seed(body, &error)) {
      res.status = 400;
      res.set_content(nlohmann::json{{"error", error}}.dump(), "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  } else if (hr.path == "/_devcloud/s3" && hr.method == "POST" && body.is_object()) {
    std::string error;
    // Wrapping the body as {"s3": ...} limits this request to the S3 options: accounts or a
    // whitelist inside it are not looked at.
    if (!Seed(nlohmann::json{{"s3", body}}, &error)) {
      res.status = 400;
      res.set_content(nlohmann::json{{"error", error}}.dump(), "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  } else if (hr.path == "/_devcloud/s3/credentials" && hr.method == "GET") {
    const std::string key =
        hr.has_param("access_key_id") ? hr.get_param_value("access_key_id") : "";
    // The expiration is given in whole seconds since the epoch. An expired credential is still
    // returned, since only the key id is compared.
    for (const auto& c : s3_credentials) {
      if (c.access_key_id != key) continue;
      res.set_content(
          nlohmann::json{{"access_key_id", c.access_key_id},
                         {"secret_access_key", c.secret_access_key},
                         {"session_token", c.session_token},
                         {"bucket", c.bucket},
                         {"prefix", c.prefix},
                         {"username", c.username},
                         {"expiration", std::chrono::duration_cast<std::chrono::seconds>(
                                            c.expiration.time_since_epoch())
                                            .count()}}
              .dump(),
          "application/json");
      return;
    }
    res.status = 404;
    res.set_content("{}", "application/json");
  } else if ((hr.path == "/_devcloud/objects" || hr.path == "/_devcloud/object") &&
             hr.method == "GET") {
    // The object stand-ins' contents: names below a prefix, or one object.
    const std::string store = hr.has_param("store") ? hr.get_param_value("store") : "";
    // Only the configured bucket of the named store can be read here. Another store name leaves
    // the bucket empty, and if nothing is kept under that key the list is [] and a single object
    // gives 404.
    const std::string bucket = store == kUpyun    ? options.upyun_bucket
                               : store == kUcloud ? options.ucloud_bucket
                                                  : std::string();
    auto b = objects.find(store + "/" + bucket);
    if (hr.path == "/_devcloud/objects") {
      const std::string prefix = hr.has_param("prefix") ? hr.get_param_value("prefix") : "";
      nlohmann::json names = nlohmann::json::array();
      if (b != objects.end()) {
        // The names are sorted, so those with the prefix lie side by side: with a/1, a/2 and b/1,
        // prefix "a/" starts at a/1 and stops at b/1. An empty prefix lists everything.
        for (auto it = b->second.lower_bound(prefix);
             it != b->second.end() && it->first.starts_with(prefix); ++it)
          names.push_back(it->first);
      }
      res.set_content(names.dump(), "application/json");
      return;
    }
    const std::string name = hr.has_param("name") ? hr.get_param_value("name") : "";
    if (b == objects.end() || !b->second.contains(name)) {
      res.status = 404;
      return;
    }
    res.set_content(b->second[name].data, "application/octet-stream");
  } else if (hr.path == "/_devcloud/messages" && hr.method == "POST" && body.is_object()) {
    // {"username": ..., "messages": [ {...}, ... ]} appended to that queue.
    const std::string user = body.value("username", std::string());
    // The whole request is checked before the first message is pushed, so a refused one leaves the
    // queue unchanged.
    if (!accounts.contains(user) || !body.contains("messages") || !body["messages"].is_array()) {
      res.status = 400;
      res.set_content(R"({"error":"username and messages wanted"})", "application/json");
      return;
    }
    for (const auto& m : body["messages"]) PushMessageLocked(user, m);
    res.set_content("{}", "application/json");
  } else if (hr.path == "/_devcloud/code" && hr.method == "POST" && body.is_object()) {
    std::string user = body.value("username", std::string());
    if (!accounts.contains(user)) {
      res.status = 404;
      return;
    }
    // Does the work of IssueCode under the lock already taken, but refuses an unknown user with
    // 404, where IssueCode stores the name unchecked.
    std::string code = IssueSecret(RandomHex(8));
    codes[code] = user;
    res.set_content(nlohmann::json{{"code", code}}.dump(), "application/json");
  } else if (!ControlAccount(hr, body, res)) {
    res.status = 404;
  }
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->InstallBuiltins();
}

// The listener thread and its handler use this object, so they have to be finished before impl_ is
// destroyed.
Server::~Server() { Stop(); }

// Returns true at once if already started. The state is loaded before the port is bound, so the
// first request already finds the restored tokens, and an unreadable state file keeps the server
// from listening at all.
bool Server::Start(std::string* error) {
  if (impl_->started) return true;
  if (!impl_->http.is_valid()) {
    if (error) *error = "cannot load the TLS certificate or key";
    return false;
  }
  if (!impl_->LoadState(error)) return false;
  // One handler takes every path for each of these methods; telling the routes apart is left to
  // Dispatch.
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
  // Port 0 asks the system for a free port, and the number it chose is what port() and the URLs
  // report. Both ways of binding end in a value of 0 or less on failure.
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
  // Stored before the thread starts, so that the port is known by the time a request can arrive.
  impl_->port = port;
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // Wait until the listener accepts.
  for (int i = 0; i < 500 && !impl_->http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  impl_->started = true;
  return true;
}

// Does nothing unless the server is started, so the destructor may follow an explicit call.
void Server::Stop() {
  if (!impl_->started) return;
  {
    // The flag is set under mu so that a waiter cannot miss it between testing its condition and
    // going to sleep. The lock ends with this block: join waits for running handlers, and those
    // may need mu themselves.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->started = false;
}

int Server::port() const { return impl_->port; }
// The scheme is https only when both the certificate and the key file are set. The port is the one
// bound by Start, so this and the URLs built on it are meaningful only after Start has succeeded.
std::string Server::Origin() const {
  const bool tls = !impl_->options.tls_cert_file.empty() && !impl_->options.tls_key_file.empty();
  return (tls ? "https://" : "http://") + impl_->options.host + ":" + std::to_string(impl_->port);
}
std::string Server::AccountURL() const { return Origin() + "/account"; }
std::string Server::CloudURL() const { return Origin() + "/cloud"; }
std::string Server::SyncURL() const { return Origin() + "/sync/api/v1"; }
std::string Server::OpenApiURL() const { return Origin() + "/openapi/v1"; }

// The store shares the listener and port of the other services; only the host name in the URL
// differs.
std::string Server::UpyunEndpoint() const {
  const bool tls = !impl_->options.tls_cert_file.empty() && !impl_->options.tls_key_file.empty();
  return (tls ? "https://" : "http://") + impl_->options.upyun_host + ":" +
         std::to_string(impl_->port);
}
std::string Server::UcloudEndpoint() const {
  const bool tls = !impl_->options.tls_cert_file.empty() && !impl_->options.tls_key_file.empty();
  return (tls ? "https://" : "http://") + impl_->options.ucloud_host + ":" +
         std::to_string(impl_->port);
}

nlohmann::json Server::BaseURLs() const {
  return {{"account", AccountURL()}, {"cloud", CloudURL()},      {"sync", SyncURL()},
          {"openapi", OpenApiURL()}, {"upyun", UpyunEndpoint()}, {"ucloud", UcloudEndpoint()},
          {"port", port()}};
}

// Buckets are kept under "store/bucket", the same key PutObject writes. An unknown bucket and an
// unknown name both give nullopt, and neither is created by the lookup.
std::optional<StoredObject> Server::FindObject(const std::string& store, const std::string& bucket,
                                               const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto b = impl_->objects.find(store + "/" + bucket);
  if (b == impl_->objects.end()) return std::nullopt;
  auto o = b->second.find(name);
  if (o == b->second.end()) return std::nullopt;
  return o->second;
}

// Creates the bucket on first use and replaces an object that already has this name.
void Server::PutObject(const std::string& store, const std::string& bucket, const std::string& name,
                       StoredObject object) {
  std::lock_guard lock(impl_->mu);
  impl_->objects[store + "/" + bucket][name] = std::move(object);
}

std::vector<std::string> Server::ObjectNames(const std::string& store, const std::string& bucket,
                                             const std::string& prefix) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  auto b = impl_->objects.find(store + "/" + bucket);
  if (b == impl_->objects.end()) return out;
  // Starts at the first name not below the prefix and stops at the first one without it, which is
  // enough because the map is sorted.
  for (auto it = b->second.lower_bound(prefix); it != b->second.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    out.push_back(it->first);
  }
  return out;
}

void Server::AddAccount(Account account) {
  std::lock_guard lock(impl_->mu);
  // The username is read for the key before the assignment moves the account's contents away. An
  // account of the same name is replaced.
  impl_->accounts[account.username] = std::move(account);
}

// Applies a JSON seed to the accounts and options. Options the seed does not name keep their
// value. A member of the wrong type ends it with false and the parser's message, and what was
// applied before that point stays applied.
bool Server::Impl::Seed(const nlohmann::json& seed, std::string* error) {
  if (!seed.is_object()) {
    if (error) *error = "seed is not a JSON object";
    return false;
  }
  try {
    // Control and LoadState already hold mu when they call this, so it relies on a mutex that the
    // same thread can lock again.
    std::lock_guard lock(mu);
    for (const auto& a : seed.value("accounts", nlohmann::json::array())) {
      Account acc;
      // The username is the one required member: at throws without it. The others have defaults,
      // and since the account is stored whole, seeding a known name again resets what the new
      // entry leaves out.
      acc.username = a.at("username").get<std::string>();
      acc.password = IssueSecret(a.value("password", ""));
      acc.uid = a.value("uid", std::int64_t{0});
      acc.nexusid = a.value("nexusid", "");
      acc.openid = a.value("openid", "");
      acc.nickname = a.value("nickname", acc.username);
      acc.region = a.value("region", "CN");
      acc.email = a.value("email", "");
      acc.phone = a.value("phone", "");
      acc.profile_image = a.value("profile_image", "");
      acc.wechat_nickname = a.value("wechat_nickname", "");
      acc.code = IssueSecret(a.value("code", ""));
      acc.storage = a.value("storage", "minio");
      accounts[acc.username] = acc;
    }
    // Taken over as it is, whatever its JSON type.
    if (seed.contains("whitelist")) whitelist = seed["whitelist"];
    if (seed.contains("access_token_key")) options.access_token_key = seed["access_token_key"];
    if (seed.contains("token_ttl_seconds")) {
      options.token_ttl = std::chrono::seconds(seed["token_ttl_seconds"].get<std::int64_t>());
    }
    if (seed.contains("file_size_max")) options.file_size_max = seed["file_size_max"];
    if (seed.contains("refresh_cycle")) options.refresh_cycle = seed["refresh_cycle"];
    if (seed.contains("s3")) {
      const auto& s3 = seed["s3"];
      if (s3.contains("endpoint")) options.s3_endpoint = s3["endpoint"];
      if (s3.contains("bucket")) options.s3_bucket = s3["bucket"];
      if (s3.contains("region")) options.s3_region = s3["region"];
      if (s3.contains("ttl_seconds"))
        options.s3_credentials_ttl = std::chrono::seconds(s3["ttl_seconds"].get<std::int64_t>());
    }
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  return true;
}

namespace {

// Fractions of a second are dropped, so a time saved and read back through FromEpochSeconds can be
// up to a second earlier.
std::int64_t EpochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromEpochSeconds(std::int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

}  // namespace

// Writes what has to outlive a restart; accounts, login codes, objects and recorded requests are
// not included. It reads the tables without locking, so mu must be held by the caller.
void Server::Impl::SaveState() {
  if (options.state_file.empty()) return;
  nlohmann::json tok = nlohmann::json::object();
  for (const auto& [t, info] : tokens)
    tok[t] = {{"username", info.username}, {"expiry", EpochSeconds(info.expiry)}};
  nlohmann::json creds = nlohmann::json::array();
  for (const auto& c : s3_credentials) {
    creds.push_back({{"access_key_id", c.access_key_id},
                     {"secret_access_key", c.secret_access_key},
                     {"session_token", c.session_token},
                     {"bucket", c.bucket},
                     {"prefix", c.prefix},
                     {"username", c.username},
                     {"expiration", EpochSeconds(c.expiration)}});
  }
  const nlohmann::json state = {{"tokens", tok},
                                {"sessions", sessions},
                                {"access_tokens", access_tokens},
                                {"s3_credentials", creds},
                                {"s3",
                                 {{"endpoint", options.s3_endpoint},
                                  {"bucket", options.s3_bucket},
                                  {"region", options.s3_region},
                                  {"ttl_seconds", options.s3_credentials_ttl.count()}}},
                                {"online_machines", online_machines},
                                {"version_seconds", version_seconds},
                                {"version_sequence", version_sequence},
                                {"last_msgid", last_msgid}};
  // Most requests change none of it: the file is written only when it
  // changes, aside and renamed, so a kill never leaves half a file.
  std::string text = state.dump();
  if (text == saved_state) return;
  const std::string tmp = options.state_file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    // A failed write returns before the rename, so the previous file stays in place. saved_state
    // is unchanged too, which makes the next call try again.
    if (!out.flush()) return;
  }
  // The stream was closed at the end of its block, so the file is complete when it takes over the
  // real name.
  if (std::rename(tmp.c_str(), options.state_file.c_str()) == 0) saved_state = std::move(text);
}

// Reads back what SaveState wrote. No configured path and no file yet both count as success, while
// a file that is not a JSON object, or lacks a member read with at, fails and so stops Start.
bool Server::Impl::LoadState(std::string* error) {
  if (options.state_file.empty()) return true;
  std::ifstream in(options.state_file);
  if (!in) return true;  // the first start
  auto state = nlohmann::json::parse(in, nullptr, false);
  if (!state.is_object()) {
    if (error) *error = "unreadable state file " + options.state_file;
    return false;
  }
  try {
    std::lock_guard lock(mu);
    for (const auto& [t, info] : state.at("tokens").items())
      tokens[t] = {info.at("username"), FromEpochSeconds(info.at("expiry"))};
    sessions = state.at("sessions").get<std::map<std::string, std::string>>();
    access_tokens = state.at("access_tokens").get<std::map<std::string, std::string>>();
    for (const auto& c : state.at("s3_credentials")) {
      s3_credentials.push_back({c.at("access_key_id"), c.at("secret_access_key"),
                                c.at("session_token"), c.at("bucket"), c.at("prefix"),
                                c.at("username"), FromEpochSeconds(c.at("expiration"))});
    }
    online_machines = state.at("online_machines").get<std::set<std::string>>();
    version_seconds = state.at("version_seconds");
    version_sequence = state.at("version_sequence");
    last_msgid = state.at("last_msgid").get<std::map<std::string, std::int64_t>>();
    // The saved S3 settings have the member names Seed expects, so they are applied through it and
    // win over those given in Options.
    if (!Seed(nlohmann::json{{"s3", state.at("s3")}}, error)) return false;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = std::string("state file ") + options.state_file + ": " + e.what();
    return false;
  }
  return true;
}

bool Server::LoadSeed(const nlohmann::json& seed, std::string* error) {
  return impl_->Seed(seed, error);
}

// Reports a file that cannot be opened apart from one that is not JSON. Valid JSON of another
// type, such as an array, gets through here and is refused by Seed.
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

// The code is good for one CloudLogin. The username is not checked: a code for an unknown account
// is issued all the same and fails at login with 10006.
std::string Server::IssueCode(const std::string& username) {
  std::lock_guard lock(impl_->mu);
  std::string code = IssueSecret(RandomHex(8));
  impl_->codes[code] = username;
  return code;
}

// Opens a session as CloudLogin does, without a code and without recording a machine. The pair is
// the token, then the session id.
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
  // A token counts as expired from the very moment of its expiry. Nothing is removed here, so an
  // expired entry stays in the table.
  return it != impl_->tokens.end() && it->second.expiry > Clock::now();
}

bool Server::SessionValid(const std::string& session_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.contains(session_id);
}

// Refers to the live options, so later changes by Seed or the setters show through it.
const Options& Server::options() const { return impl_->options; }

std::string Server::PublicKeyPem() {
  std::lock_guard lock(impl_->mu);
  return impl_->PublicPemLocked();
}

std::string Server::PrivateKeyPem() {
  std::lock_guard lock(impl_->mu);
  // Called for its effect and not its result: it has to run before private_pem is read, and the
  // lock covers both so that the key belongs to the same pair.
  impl_->PublicPemLocked();
  return impl_->private_pem;
}

std::optional<std::string> Server::Decrypt(std::string_view base64) {
  std::lock_guard lock(impl_->mu);
  return impl_->DecryptLocked(base64);
}

void Server::AddNIMOID(std::string nimoid) {
  std::lock_guard lock(impl_->mu);
  // emplace leaves an existing entry alone, so adding a known id again does not reset the string
  // stored with it.
  impl_->nimoids.emplace(std::move(nimoid), std::string());
}

void Server::AddDevice(const std::string& username, nlohmann::json device) {
  std::lock_guard lock(impl_->mu);
  // The first device of a user creates the list; the username is not checked against the accounts.
  impl_->devices[username].push_back(std::move(device));
}

std::optional<std::string> Server::SentCode(const std::string& target) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sent_codes.find(target);
  if (it == impl_->sent_codes.end()) return std::nullopt;
  return it->second.code;
}

std::string Server::IssueAccessToken(const std::string& username) {
  std::lock_guard lock(impl_->mu);
  return impl_->IssueAccessTokenLocked(username);
}

// An account with uid 42 gets "sync/42". StorageBackend hands the same prefix to the client.
std::string Server::PathPrefix(const Account& account) {
  return "sync/" + std::to_string(account.uid);
}

void Server::SetS3StaticKey(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->options.s3_static_key = std::move(key);
}

// The endpoint is always replaced, even by an empty string, whereas an empty bucket or region
// means keep the present one.
void Server::SetS3(std::string endpoint, std::string bucket, std::string region) {
  std::lock_guard lock(impl_->mu);
  impl_->options.s3_endpoint = std::move(endpoint);
  if (!bucket.empty()) impl_->options.s3_bucket = std::move(bucket);
  if (!region.empty()) impl_->options.s3_region = std::move(region);
}

void Server::SetS3CredentialsTTL(std::chrono::seconds ttl) {
  std::lock_guard lock(impl_->mu);
  impl_->options.s3_credentials_ttl = ttl;
}

// Compares the key id alone, so a credential past its expiration is found too; the caller has to
// look at the expiration.
std::optional<S3Credential> Server::FindS3Credential(const std::string& access_key_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& c : impl_->s3_credentials) {
    if (c.access_key_id == access_key_id) return c;
  }
  return std::nullopt;
}

std::vector<S3Credential> Server::S3Credentials() const {
  std::lock_guard lock(impl_->mu);
  return impl_->s3_credentials;
}

// Gives the signature the server would make, for comparison with a received one. The date must be
// the one that was signed, as it is part of the text.
std::string Server::StorageSignature(const std::string& cloud, const nlohmann::json& request,
                                     const std::string& date) const {
  std::lock_guard lock(impl_->mu);
  return impl_->StorageSignatureLocked(cloud, request, date);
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

// The path has to match exactly and in full; a prefix finds nothing. Matches come in the order
// they were recorded.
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

// Waits until at least count requests to the path are recorded, or returns false on timeout.
// Requests from before the call count as well, so ClearRequests has to come first when only new
// ones matter. The wait releases mu, which lets requests be recorded meanwhile, and a wakeup for
// another reason only repeats the count.
bool Server::WaitForRequests(std::string_view full_path, std::size_t count,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(impl_->requests.begin(), impl_->requests.end(),
                             [&](const Request& r) { return r.full_path == full_path; })) >= count;
  });
}

// Handlers are kept by server, method and path together; a second call with the same three
// replaces the first handler.
void Server::Handle(std::string server, std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[{std::move(server), std::move(method), std::move(path)}] = std::move(handler);
}

}  // namespace devcloud
