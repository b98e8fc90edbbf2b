// The S3 driver of the blob-storage layer: an S3-compatible object store
// reached with static (temporary) credentials.
//
//   - path-style addressing: the bucket is the first path segment, never
//     part of the host name;
//   - an endpoint given without scheme ("host:port") is spoken to in plain
//     HTTP; "https://..." keeps TLS (peers always verified);
//   - every request is signed with AWS Signature V4 by libcurl and carries
//     x-amz-content-sha256 (hex SHA-256 of the exact body) and, when the
//     credentials have one, x-amz-security-token;
//   - object names are sent percent-encoded per path segment ("/" kept,
//     PercentEncode);
//     the listing query is written sorted by key with values encoded
//     strictly (RFC 3986), since it is signed as written;
//   - listings are ListObjectsV2 pages of at most page_size names, read
//     with pugixml;
//   - 404 is "does not exist" (IsNotExist), 401/403 have the root cause
//     ErrUnauthorized; other statuses carry the store's error code and
//     message.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "net/http_client.h"
#include "sync/storage/blob.h"

namespace orrery::storage {

// Root cause of a missing object in this driver.
inline const Error ErrS3NoSuchKey{"object does not exist"};

struct S3Config {
  std::string endpoint = {};  // URL, or host[:port] for plain HTTP
  std::string region = {};    // empty: us-east-1
  std::string access_key_id = {};
  std::string secret_access_key = {};  // never logged
  std::string session_token = {};      // never logged; may be empty
  int page_size = 1000;                // names per listing page, 1..1000
};

// The S3-compatible client: checked configuration, ready to open buckets.
class S3Client {
 public:
  // Fails when the endpoint is not an http(s) URL or host[:port], or the
  // key pair is incomplete.
  static Result<std::shared_ptr<S3Client>> New(S3Config config);

  // A bucket handle; fails for a name that is not a valid bucket name.
  Result<std::shared_ptr<blob::Bucket>> OpenBucket(const std::string& bucket);

  // "scheme://host[:port]" the requests go to.
  const std::string& BaseURL() const { return base_; }

 private:
  S3Client() = default;
  S3Config config_;
  std::string base_;
};

// The process-wide HTTP client of the object-store requests (connections
// are kept and reused between requests).
net::HttpClient& ObjectStoreClient();

// The error of a refused request: the status with the answer's <Error> code
// and message when it has them; 401/403 wrap blob::ErrUnauthorized, 404
// (but NoSuchBucket) ErrS3NoSuchKey.
Error S3StatusError(std::string_view what, const net::HttpResponse& r);

// One page of a ListObjectsV2 answer: every entry needs a key and a
// non-negative decimal size; a truncated page needs a continuation token.
Result<blob::Page> ParseS3Listing(std::string_view what, std::string_view body);

// A multi-object delete answer: fails with the first <Error> that is not
// NoSuchKey (an object that is gone counts as deleted).
Result<> ParseS3DeleteResult(std::string_view what, std::string_view body);

}  // namespace orrery::storage
