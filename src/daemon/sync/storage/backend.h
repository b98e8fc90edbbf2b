// Backend discovery: which object store holds the signed-in account's data
// and how to reach it, asked of the cloud server when the storage
// connection is made.
//
//   - "minio": an S3-compatible store, reached with temporary credentials
//     that the sync server issues (access key, secret, session token,
//     endpoint, region, bucket, expiration);
//   - "upyun", "ucloud": stores whose every request is signed by the cloud
//     server's signing service (orrerySyncAuth); the daemon holds no keys
//     for them.
//
// Requests go over the account-server layer's shared HTTP client, each
// limited to kServerRequestLimit and answers to blob::kMaxAnswerBytes. The
// access token is taken from the token source for every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/http_call.h"
#include "sync/storage/signing.h"
#include "sync/storage/storage.h"
#include "sync/storage/token_source.h"

namespace orrery::storage {

struct RespError {
  std::int64_t Code = 0;  // code
  std::string Msg;        // msg
};

struct BackendResp {
  std::string Service;     // service: "minio", "upyun" or "ucloud"
  std::string Bucket;      // bucket (upyun, ucloud)
  std::string PathPrefix;  // pathPrefix: the account's prefix in the bucket
  std::optional<RespError> Error;
};

struct Credentials {
  std::string AccessKeyID;      // access_key_id
  std::string SecretAccessKey;  // secret_access_key, never logged
  std::string SessionToken;     // session_token, never logged
  std::string Bucket;           // bucket
  std::string MinioURL;         // minio_url
  std::string Region;           // region
  std::optional<std::chrono::system_clock::time_point> Expiration;  // expiration (RFC 3339)
};

struct authRequest {
  std::string Method, Path, ContentType, ContentMD5, ListPrefix;
  // {"method","path","contentType","contentMd5","listPrefix"}, every key
  // present.
  std::string JSON() const;
};

struct authResponse {
  std::string Auth;  // auth: the Authorization value
  std::string Date;  // date: the Date value
  std::optional<RespError> Error;
};

// The signer of this program: the cloud server signs each request of the
// UpYun and UCloud drivers (cloud selects the signing endpoint) and, for
// the S3 store, the sync server issues the credentials (cloud "minio").
class orrerySyncAuth : public signing::Authorizer {
 public:
  orrerySyncAuth(std::string cloud, std::string hwID, const TokenSource* tokenSource)
      : cloud_(std::move(cloud)), hwID_(std::move(hwID)), tokenSource_(tokenSource) {}

  Result<net::HeaderSet> Authorization(const signing::AuthOptions& options) const override;

  const std::string& cloud() const { return cloud_; }
  const std::string& hwID() const { return hwID_; }
  const TokenSource* tokenSource() const { return tokenSource_; }

 private:
  std::string cloud_;
  std::string hwID_;
  const TokenSource* tokenSource_;
};

// Settings naming the signed stores' endpoints ("https://host[:port]", or
// "http://..." for plain HTTP).
inline constexpr const char* kUpyunEndpointSetting = "ORRERY_UPYUN_ENDPOINT";
inline constexpr const char* kUcloudEndpointSetting = "ORRERY_UCLOUD_ENDPOINT";

Result<BackendResp> Backend(const TokenSource* tokens);
Result<Credentials> MinioAuthToken(const orrerySyncAuth& signer);
// Called only by the storage connection. tokens is process-wide.
Result<Storage> NewStorage(const TokenSource* tokens, const std::string& hwID);

// A JSON answer that must be an object. Its error never quotes the body.
Result<nlohmann::json> ParseAnswerObject(std::string_view body);

// Text of the expiration as the credentials carry it.
Result<std::chrono::system_clock::time_point> ParseExpiration(std::string_view text);

}  // namespace orrery::storage
