// devcloud: our own stand-in for the remote servers, for tests and the local
// stack. One HTTP listener on loopback serves four servers under their own
// base paths, each in its own source file:
//   account server   <base>/account      (ORRERYID_OAUTH_URI)    account_server.cpp,
//                                                                account_manage.cpp
//   cloud server     <base>/cloud        (terncloud.Server)      cloud_server.cpp
//   sync server      <base>/sync/api/v1  (ORRERY_SYNC_SERVER_API) sync_server.cpp
//   open-API server  <base>/openapi/v1   (OPENAPI_NIMO_API)      unlock.cpp
// The cloud server's message queue and application files, and the object
// store behind the files' granted URLs (<base>/oss), are in app_storage.cpp.
// Accounts are seeded (from a JSON file or in code); sessions, tokens,
// codes and storage credentials live in memory, and what a restart must not
// lose is also written to Options::state_file when one is set. Every request is recorded
// for assertions, and a test can script the next answers of an endpoint
// (status, body, delay, a body cut short) ahead of the built-in behaviour.
//
// The S3-compatible store itself is not served here: the sync server hands
// out temporary credentials for the store configured with SetS3 (in tests
// and the local stack: s3rver behind the signature check, which looks the
// credentials up here by access key).
//
// The two signed object stores are served here (object_stores.cpp), on the
// same listener, told apart by the Host header: UpYun at the host
// upyun_host ("<scheme>://upyun.localhost:<port>/<bucket>/<name>"), UCloud
// below ucloud_host ("<scheme>://<bucket>.ucloud.localhost:<port>/<name>";
// libcurl sends every name below "localhost" to loopback). Both refuse a
// request whose Authorization and Date were not made by the signing
// endpoint for exactly its method, path, MD5 (and for UCloud its content
// type and listing prefix), and answer with the stores' REST forms:
// listings, iterators and markers, 206 answers, error codes and bodies.
//
// Seed file (all members optional):
//   {"accounts": [{"username": "alice", "password": "...", "uid": 1001,
//                  "nexusid": "...", "openid": "...", "nickname": "...",
//                  "region": "CN", "email": "...", "phone": "...",
//                  "profile_image": "...", "wechat_nickname": "...",
//                  "code": "a login code always accepted for this account",
//                  "storage": "minio"}],
//    "whitelist": [ {"name": ..., "appid": ..., "path": ..., ...} ],
//    "access_token_key": "32 characters", "token_ttl_seconds": 86400,
//    "file_size_max": 104857600, "refresh_cycle": 86400,
//    "s3": {"endpoint": "127.0.0.1:9000", "bucket": "...", "region": "...",
//           "ttl_seconds": 3600}}
//
// Control endpoints for programs that cannot link the library (not
// recorded): GET /_devcloud/requests, POST /_devcloud/requests/clear,
// POST /_devcloud/script {"method","path","status","body","delay_ms",
// "truncate"}, POST /_devcloud/code {"username"} -> {"code"},
// POST /_devcloud/nimoid {"nimoid"}, POST /_devcloud/device {"username",
// "device"}, GET /_devcloud/sent-code?target= -> {"code"},
// POST /_devcloud/seed (a seed document), POST /_devcloud/s3 {"endpoint",
// "bucket","region","ttl_seconds"}, GET /_devcloud/s3/credentials?access_key_id=
// -> the credentials issued under that key (404 when unknown).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace devcloud {

inline constexpr const char* kAccount = "account";
inline constexpr const char* kCloud = "cloud";
inline constexpr const char* kSync = "sync";
inline constexpr const char* kOpenApi = "openapi";
// The object store of the application files (behind the granted URLs).
inline constexpr const char* kOss = "oss";

struct Account {
  std::string username = {};
  std::string password = {};
  std::int64_t uid = 0;
  std::string nexusid = {};
  std::string openid = {};
  std::string nickname = {};
  std::string region = "CN";
  std::string email = {};
  std::string phone = {};
  std::string profile_image = {};
  std::string wechat_nickname = {};
  std::string code = {};  // a login code always accepted for this account
  // The storage backend the cloud server names for this account: "minio",
  // "upyun", "ucloud"; "error" answers with an error member; any other
  // text is sent as the service name as it is.
  std::string storage = "minio";
};

// Temporary S3 credentials as the sync server issued them.
struct S3Credential {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string bucket;
  std::string prefix;  // the account's path prefix: the only names they may touch
  std::string username;
  std::chrono::system_clock::time_point expiration;
};

// One received request as the server saw it.
struct Request {
  std::string server;  // kAccount, kCloud, kSync, kOpenApi, or "" outside all bases
  std::string method;
  std::string path;       // below the server's base, e.g. "/api/v0/login"
  std::string full_path;  // as requested, without the query
  std::string raw_path;   // as sent: percent-encoding kept, without the query
  std::string query;      // raw query text, without '?'
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::multimap<std::string, std::string> params;            // decoded query
  int remote_port = 0;  // the client's port: equal ports mean a reused connection

  // First header of that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Value of a cookie in the Cookie headers; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  std::string Param(std::string_view name) const;
  nlohmann::json Json() const;  // the body as JSON, null when it is not JSON
};

// A scripted answer.
struct Answer {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering (cut short by Stop)
  bool truncate = false;               // announce twice the body's length, send the body, close
  std::vector<std::pair<std::string, std::string>> headers = {};  // extra answer headers
};

// What a handler answers.
struct Reply {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string access_token_key = "devcloud-access-token-key-32byte";
  std::chrono::seconds token_ttl{86400};
  std::int64_t file_size_max = 100 * 1024 * 1024;
  std::int64_t refresh_cycle = 86400;
  // The S3-compatible store handed out with credentials: minio_url (an
  // endpoint without scheme is plain HTTP), bucket, region, validity.
  std::string s3_endpoint = {};
  std::string s3_bucket = "orrery-sync";
  std::string s3_region = "us-east-1";
  std::chrono::seconds s3_credentials_ttl{3600};
  // When set, every credential carries this access key and secret (a store
  // reached without the signature check knows only its own key).
  std::string s3_static_key;
  // Buckets named by the backend answer for the signed stores.
  std::string upyun_bucket = "orrery-sync-upyun";
  std::string ucloud_bucket = "orrery-sync-ucloud";
  // Keys the signing endpoint signs with.
  std::string upyun_operator = "devcloud";
  std::string upyun_password = "devcloud-upyun-password";
  std::string ucloud_public_key = "devcloud";
  std::string ucloud_private_key = "devcloud-ucloud-private-key";
  // The application files' object store: its bucket, the key its granted
  // URLs are signed with, how long a grant lasts, and the user's space.
  std::string app_bucket = "orrery-app-files";
  std::string app_signing_key = "devcloud-app-files-secret";
  std::chrono::seconds app_grant_ttl{900};
  std::int64_t app_space_total = 1024 * 1024 * 1024;
  // Host names (without port) the object-store stand-ins answer on.
  std::string upyun_host = "upyun.localhost";
  std::string ucloud_host = "ucloud.localhost";
  // PEM files; when both are set the listener speaks HTTPS.
  std::string tls_cert_file = {};
  std::string tls_key_file = {};
  // When set, what a restart must not lose (cloud tokens, account sessions,
  // access tokens, storage credentials and the store they are for, version
  // and message counters) is written here after every request and read
  // back at Start, as a real server keeps its sessions in a database.
  std::string state_file = {};
};

// An object held by an object-store stand-in.
struct StoredObject {
  std::string data;
  std::string content_type;
  std::chrono::system_clock::time_point modified;
  // Headers kept with the object and sent back with it (UpYun metadata
  // "X-Upyun-Meta-*", "Content-Disposition", ...), canonical names.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

inline constexpr const char* kUpyun = "upyun";
inline constexpr const char* kUcloud = "ucloud";

// Envelope bodies as the servers send them.
std::string OkBody(const nlohmann::json& data = nullptr);
std::string FailBody(std::int64_t code, std::string_view msg);

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; false with *error set on failure.
  bool Start(std::string* error = nullptr);
  void Stop();

  int port() const;
  std::string Origin() const;      // http://host:port (https with TLS)
  std::string AccountURL() const;  // ORRERYID_OAUTH_URI
  std::string CloudURL() const;    // terncloud.Server
  std::string SyncURL() const;     // ORRERY_SYNC_SERVER_API
  std::string OpenApiURL() const;  // OPENAPI_NIMO_API
  // The object-store stand-ins' endpoint settings: "http://upyun.localhost:
  // <port>" and "http://ucloud.localhost:<port>" (https with TLS).
  std::string UpyunEndpoint() const;
  std::string UcloudEndpoint() const;
  // {"account":..., "cloud":..., "sync":..., "openapi":..., "upyun":...,
  //  "ucloud":..., "port":...}
  nlohmann::json BaseURLs() const;

  // Seeding.
  void AddAccount(Account account);
  bool LoadSeed(const nlohmann::json& seed, std::string* error = nullptr);
  bool LoadSeedFile(const std::string& path, std::string* error = nullptr);
  void SetWhitelist(nlohmann::json list);
  // A one-time login code for the account (as the login client would get it).
  std::string IssueCode(const std::string& username);
  // A signed-in session for the account without the login exchange:
  // {"token", "session_id"}.
  std::pair<std::string, std::string> OpenSession(const std::string& username);
  std::optional<Account> FindAccount(const std::string& username) const;
  // Whether a cloud token or an account session id is currently valid.
  bool TokenValid(const std::string& token) const;
  bool SessionValid(const std::string& session_id) const;
  const Options& options() const;
  // The account server's RSA public key (PEM), created on first use, and
  // its private key (PKCS #8 PEM), which decrypts the fields sent with it.
  std::string PublicKeyPem();
  std::string PrivateKeyPem();
  // The plaintext of a field encrypted with that key (Base64 of one PKCS #1
  // v1.5 block), as the binding endpoints decrypt it; nullopt when it does
  // not decrypt.
  std::optional<std::string> Decrypt(std::string_view base64);
  // A device identifier as the registration issues it: the binding
  // endpoints accept only known ones.
  void AddNIMOID(std::string nimoid);
  // A device of the account's device list, as the server sends it.
  void AddDevice(const std::string& username, nlohmann::json device);
  // The last verification code sent to a phone number or e-mail address.
  std::optional<std::string> SentCode(const std::string& target) const;
  // A nexus access token for the account, as the cloud server issues them;
  // the open-API server accepts only issued ones.
  std::string IssueAccessToken(const std::string& username);

  // Storage. The account's path prefix in every bucket: "sync/<uid>".
  static std::string PathPrefix(const Account& account);
  void SetS3(std::string endpoint, std::string bucket = {}, std::string region = {});
  void SetS3CredentialsTTL(std::chrono::seconds ttl);
  void SetS3StaticKey(std::string key);
  std::optional<S3Credential> FindS3Credential(const std::string& access_key_id) const;
  // Every S3 credential issued so far, oldest first.
  std::vector<S3Credential> S3Credentials() const;
  // The Authorization value the signing endpoint gives for cloud ("upyun"
  // or "ucloud"), a signing request {method, path, contentType, contentMd5,
  // listPrefix} and the Date value it goes with:
  //   upyun:  "UPYUN <operator>:" + Base64(HMAC-SHA1(MD5hex(password),
  //           method&path&date[&contentMd5]))
  //   ucloud: "UCloud <public key>:" + Base64(HMAC-SHA1(private key,
  //           method\ncontentMd5\ncontentType\ndate\npath[?listPrefix]))
  std::string StorageSignature(const std::string& cloud, const nlohmann::json& request,
                               const std::string& date) const;

  // Objects of the stand-ins: store is kUpyun or kUcloud.
  std::optional<StoredObject> FindObject(const std::string& store, const std::string& bucket,
                                         const std::string& name) const;
  void PutObject(const std::string& store, const std::string& bucket, const std::string& name,
                 StoredObject object);
  // Names beginning with prefix, sorted.
  std::vector<std::string> ObjectNames(const std::string& store, const std::string& bucket,
                                       const std::string& prefix = {}) const;

  // Server messages: appended to the user's queue. Members left out are
  // filled in: "version" "1.0", "msgid" the next number of the user's queue,
  // "to_uid" the account's openid. GET /cloud/api/v0/msg/client answers the
  // messages whose msgid is above the asked seqid (and those whose msgid is
  // not a number), oldest first; none: code 2004.
  void PushMessage(const std::string& username, nlohmann::json message);
  // The name under which the application files' store keeps a user's file.
  static std::string AppObjectName(const std::string& username, const std::string& bin_path,
                                   const std::string& key);
  // The bytes of a stored application file.
  std::optional<std::string> AppObject(const std::string& username, const std::string& bin_path,
                                       const std::string& key) const;

  // Scripting: the next requests to method + full path (e.g. "GET",
  // "/cloud/api/v0/refresh") get these answers, in order, one each.
  void Script(std::string method, std::string full_path, Answer answer);
  void ClearScripts();

  // Recording.
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(std::string_view full_path) const;
  void ClearRequests();
  bool WaitForRequests(std::string_view full_path, std::size_t count,
                       std::chrono::milliseconds timeout) const;

  // Endpoints of later features: server is kAccount..kOpenApi, path below
  // the server's base. A handler replaces a built-in one of the same key.
  using Handler = std::function<Reply(const Request&)>;
  void Handle(std::string server, std::string method, std::string path, Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devcloud
