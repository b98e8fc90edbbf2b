/*
 * Asks the cloud server which object store holds the account's data and builds a Storage over that
 * store. NewStorage drives the work: Backend fetches the service name, bucket and path prefix, and
 * the name decides the rest. For minio, MinioAuthToken fetches temporary keys for an S3 client;
 * for the other two, an orrerySyncAuth signer goes to the driver, and its Authorization asks the
 * server for a signature. These three exchanges share one path: take a token from the TokenSource,
 * build the request with ServerRequest, pass it through Send, and decode the body with
 * ParseAnswerObject and the Take overloads.
 */
#include "sync/storage/backend.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/env.h"
#include "base/gojson.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "sync/storage/s3.h"
#include "sync/storage/ucloud.h"
#include "sync/storage/upyun.h"

namespace orrery::storage {
namespace {

using nlohmann::json;

// ---- decoding: members absent or null leave the field as it is; a member
// of another type is an error ----

Result<> Take(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The message names the key and not the value, because this overload also reads the secret key
  // and the session token.
  if (!it->is_string()) return Fail(fmt::format("member {} is not a string", key));
  *out = it->get<std::string>();
  return {};
}

Result<> Take(const json& j, const char* key, std::int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // A floating-point value such as 5.0 fails this test; nothing is rounded.
  if (!it->is_number_integer()) return Fail(fmt::format("member {} is not an integer", key));
  *out = it->get<std::int64_t>();
  return {};
}

// An empty object still sets the optional, with code 0 and no text, so callers that test it treat
// "error": {} as a refusal.
Result<> Take(const json& j, const char* key, std::optional<RespError>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(fmt::format("member {} is not an object", key));
  // Decoded into a local first, so that *out is set only when both members were read without an
  // error.
  RespError e;
  if (auto r = Take(*it, "code", &e.Code); !r) return r;
  if (auto r = Take(*it, "msg", &e.Msg); !r) return r;
  *out = std::move(e);
  return {};
}

}  // namespace

Result<nlohmann::json> ParseAnswerObject(std::string_view body) {
  // The shared parser reports only the position of a syntax error, never
  // the text there, which may be part of a secret (credentials).
  auto j = orrery::json::Parse(body);
  if (!j) return Fail("answer is not valid JSON: " + j.error().Text());
  // Needed before Take runs: find on an array or a number returns end(), so such an answer would
  // pass for an object with no members.
  if (!j->is_object()) return Fail("answer is not a JSON object");
  return j;
}

namespace {

// A GET or POST to one of the servers with the token cookie; the answer
// body is read whatever the status.
net::HttpRequest ServerRequest(std::string method, std::string url, const std::string& token) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Cookie", net::CookiePair("token", token)}};
  req.body_for_any_status = true;
  req.timeout = kServerRequestLimit;
  req.max_body = blob::kMaxAnswerBytes;
  return req;
}

// Gives back the body whatever the HTTP status. Backend and Authorization learn of a refusal from
// the error member of the answer.
Result<std::string> Send(const net::HttpRequest& req) {
  auto r = net::AccountClient().Do(req);
  if (!r) return Fail(r.error());
  // Do can succeed and still report a failed read of the body; stopping here keeps that body from
  // the JSON decoder.
  if (r->read_error) return Fail(*r->read_error);
  return std::move(r->body);
}

std::string CloudServerAddr() { return config::Get()->TernCloudServerAddr; }

// The signed drivers: UpYun with the backend's bucket at its API host,
// UCloud with the backend's bucket under the region's host, both with the
// signer. The endpoints are settings (/etc/environment, then the
// environment) so that a deployment or a test can name other hosts; they
// are HTTPS unless a setting says http://.
Result<std::shared_ptr<blob::Bucket>> OpenSignedBucket(const std::string& service,
                                                       const std::string& bucket,
                                                       std::shared_ptr<orrerySyncAuth> auth) {
  // Anything but "upyun" goes to UCloud, so the caller must have checked the name first, as
  // NewStorage does.
  if (service == "upyun")
    return OpenUpyunBucket(bucket, std::move(auth),
                           env::GetEnvConfig(kUpyunEndpointSetting, kUpyunDefaultEndpoint));
  return OpenUcloudBucket(bucket, std::move(auth),
                          env::GetEnvConfig(kUcloudEndpointSetting, kUcloudDefaultEndpoint));
}

}  // namespace

// The text is put together by hand in a fixed key order, and empty fields are written as "". A GET
// of /b/k gives {"method":"GET","path":"/b/k","contentType":"","contentMd5":"","listPrefix":""}.
std::string authRequest::JSON() const {
  return "{\"method\":" + gojson::Quote(Method) + ",\"path\":" + gojson::Quote(Path) +
         ",\"contentType\":" + gojson::Quote(ContentType) +
         ",\"contentMd5\":" + gojson::Quote(ContentMD5) +
         ",\"listPrefix\":" + gojson::Quote(ListPrefix) + "}";
}

Result<std::chrono::system_clock::time_point> ParseExpiration(std::string_view text) {
  auto t = Time::Parse(text);
  if (!t) return Fail(t.error());
  // Whole seconds and the fraction are added separately: 10 seconds and 500000000 nanoseconds give
  // 10.5 seconds after the epoch. The cast is needed where the system clock ticks more coarsely
  // than a nanosecond.
  return std::chrono::system_clock::time_point(std::chrono::seconds(t->UnixSeconds())) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(t->Nanoseconds()));
}

// A null source and an empty token give the same error, before any request is made. The service
// name is returned unchecked; NewStorage decides whether it is known.
Result<BackendResp> Backend(const TokenSource* tokens) {
  if (tokens == nullptr) return Fail("Backend get Token empty");
  auto token = tokens->Token();
  if (!token) return Fail(token.error());
  if (token->empty()) return Fail("Backend get Token empty");

  const std::string url = CloudServerAddr() + "/api/v1/backend";
  // The built URL is thrown away. Building it here only lets a malformed server address fail as
  // "New request" and not as a failed transfer.
  if (auto built = net::BuildURL("GET", url, std::nullopt); !built)
    return Fail(Error::Wrap("New request", built.error()));
  auto body = Send(ServerRequest("GET", url, *token));
  if (!body) {
    LOG_ERROR("[storage] backend request failed: {}", body.error().Text());
    return Fail(Error::Wrap("Http do", body.error()));
  }

  BackendResp resp;
  // The lambda gives the decoding steps one exit, so that each failure among them is logged and
  // wrapped in the same place below.
  auto decoded = [&]() -> Result<> {
    auto j = ParseAnswerObject(*body);
    if (!j) return Fail(j.error());
    if (auto r = Take(*j, "service", &resp.Service); !r) return r;
    if (auto r = Take(*j, "bucket", &resp.Bucket); !r) return r;
    if (auto r = Take(*j, "pathPrefix", &resp.PathPrefix); !r) return r;
    return Take(*j, "error", &resp.Error);
  }();
  if (!decoded) {
    LOG_ERROR("[storage] backend answer cannot be decoded: {}", decoded.error().Text());
    return Fail(Error::Wrap("Decode response", decoded.error()));
  }
  // An error member wins even when the answer also names a service. Code 7 with the text "no
  // quota" becomes "Backend: no quota(7)".
  if (resp.Error) {
    LOG_ERROR("[storage] backend refused: {}({})", resp.Error->Msg, resp.Error->Code);
    return Fail(fmt::format("Backend: {}({})", resp.Error->Msg, resp.Error->Code));
  }
  return resp;
}

// Uses the signer only for its token source, machine ID and cloud name; Authorization is not
// called. The server address comes from the environment setting, unlike that of Backend, which
// comes from the configuration.
Result<Credentials> MinioAuthToken(const orrerySyncAuth& signer) {
  if (signer.tokenSource() == nullptr) return Fail("MinioAuthToken get Token empty");
  auto token = signer.tokenSource()->Token();
  if (!token) return Fail(token.error());
  if (token->empty()) return Fail("MinioAuthToken get Token empty");

  const std::string url = fmt::format("{}/{}/auth", env::Get(env::kSyncServerApi), signer.cloud());
  if (auto built = net::BuildURL("GET", url, std::nullopt); !built)
    return Fail(Error::Wrap("new request", built.error()));
  auto req = ServerRequest("GET", url, *token);
  req.headers.emplace_back("X-Machine-ID", signer.hwID());
  auto body = Send(req);
  if (!body) return Fail(Error::Wrap("http do", body.error()));

  Credentials c;
  auto decoded = [&]() -> Result<> {
    auto j = ParseAnswerObject(*body);
    if (!j) return Fail(j.error());
    // The string members share one loop, which stops at the first of a wrong type. The partly
    // filled credentials are then dropped with the error.
    for (auto [key, field] :
         {std::pair{"access_key_id", &c.AccessKeyID},
          std::pair{"secret_access_key", &c.SecretAccessKey},
          std::pair{"session_token", &c.SessionToken}, std::pair{"bucket", &c.Bucket},
          std::pair{"minio_url", &c.MinioURL}, std::pair{"region", &c.Region}}) {
      if (auto r = Take(*j, key, field); !r) return r;
    }
    std::string expiration;
    if (auto r = Take(*j, "expiration", &expiration); !r) return r;
    // Take leaves the text empty for an absent member, so presence is tested again. Absent or null
    // leaves Expiration unset, while a present empty string still goes to ParseExpiration.
    if (j->contains("expiration") && !(*j)["expiration"].is_null()) {
      auto t = ParseExpiration(expiration);
      if (!t) return Fail(Error::Wrap("expiration", t.error()));
      c.Expiration = *t;
    }
    return {};
  }();
  if (!decoded) return Fail(Error::Wrap("decode auto response", decoded.error()));
  return c;
}

// Describes the driver's request to the cloud server and returns the headers that the driver has
// to send with it. Each call takes a token again and makes one blocking exchange, so signing can
// fail for network reasons too.
Result<net::HeaderSet> orrerySyncAuth::Authorization(const signing::AuthOptions& options) const {
  const authRequest request{options.Method, options.Path, options.ContentType, options.ContentMD5,
                            options.ListPrefix};
  const std::string body = request.JSON();

  if (tokenSource_ == nullptr) return Fail("storage Authorization get Token empty");
  auto token = tokenSource_->Token();
  if (!token) return Fail(token.error());
  if (token->empty()) return Fail("storage Authorization get Token empty");

  // With cloud_ "upyun" the path becomes /api/v1/upyun/signature.
  const std::string url = fmt::format("{}/{}/signature", CloudServerAddr() + "/api/v1", cloud_);
  if (auto built = net::BuildURL("POST", url, std::nullopt); !built)
    return Fail(Error::Wrap("new request", built.error()));
  auto req = ServerRequest("POST", url, *token);
  req.headers.emplace_back("X-Machine-ID", hwID_);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  auto answer = Send(req);
  if (!answer) return Fail(Error::Wrap("http do", answer.error()));

  authResponse resp;
  auto decoded = [&]() -> Result<> {
    auto j = ParseAnswerObject(*answer);
    if (!j) return Fail(j.error());
    if (auto r = Take(*j, "auth", &resp.Auth); !r) return r;
    if (auto r = Take(*j, "date", &resp.Date); !r) return r;
    return Take(*j, "error", &resp.Error);
  }();
  if (!decoded) return Fail(Error::Wrap("decode auto response", decoded.error()));
  if (resp.Error) return Fail(fmt::format("Auth: {}({})", resp.Error->Msg, resp.Error->Code));

  net::HeaderSet headers;
  // The Authorization and Date values come from the same answer and belong together; replacing
  // either one alone would break the pair.
  headers.Set("Authorization", resp.Auth);
  headers.Set("Date", resp.Date);
  // These repeat the values named in the signing request, so that the driver sends what was
  // signed. An empty value leaves the header out.
  if (!options.ContentType.empty()) headers.Set("Content-Type", options.ContentType);
  if (!options.ContentMD5.empty()) headers.Set("Content-MD5", options.ContentMD5);
  return headers;
}

// The signer keeps tokens as a bare pointer, so the source must outlive the Storage made here.
Result<Storage> NewStorage(const TokenSource* tokens, const std::string& hwID) {
  // The token the backend request carries (the one the storage is made for).
  auto backend = Backend(tokens);
  if (!backend) return Fail(Error::Wrap("Backend", backend.error()));

  if (backend->Service == "minio") {
    // A local is enough here, because the signer is needed only while the credentials are fetched;
    // the S3 client works from the keys.
    const orrerySyncAuth signer("minio", hwID, tokens);
    auto creds = MinioAuthToken(signer);
    if (!creds) {
      // The log gets the detail, and the caller a fixed text without it.
      LOG_ERROR("[storage] minio credentials: {}", creds.error().Text());
      return Fail("minio service token errors");
    }
    S3Config config;
    config.endpoint = creds->MinioURL;
    config.region = creds->Region;
    config.access_key_id = creds->AccessKeyID;
    config.secret_access_key = creds->SecretAccessKey;
    config.session_token = creds->SessionToken;
    auto client = S3Client::New(std::move(config));
    if (!client) {
      LOG_ERROR("[storage] minio client: {}", client.error().Text());
      return Fail("minio service connect error");
    }
    // The bucket name comes from the credentials, while the path prefix below still comes from the
    // backend answer.
    auto bucket = (*client)->OpenBucket(creds->Bucket);
    if (!bucket) {
      LOG_ERROR("[storage] minio bucket: {}", bucket.error().Text());
      return Fail("Unknown service");
    }
    // The expiration goes along because these keys are temporary; the signed stores below hold no
    // keys and pass none.
    return Storage(tokens, backend->PathPrefix, std::move(*bucket), creds->Expiration);
  }
  if (backend->Service == "upyun" || backend->Service == "ucloud") {
    // Shared ownership lets the driver keep the signer after this function returns and call it for
    // later requests.
    auto signer = std::make_shared<orrerySyncAuth>(backend->Service, hwID, tokens);
    auto bucket = OpenSignedBucket(backend->Service, backend->Bucket, std::move(signer));
    if (!bucket) return Fail(bucket.error());
    return Storage(tokens, backend->PathPrefix, std::move(*bucket));
  }
  // Names are compared exactly, so "Minio" ends here, as does an answer without a service member.
  return Fail("Unknown service");
}

}  // namespace orrery::storage
