// The UpYun driver of the blob-storage layer: an UpYun storage bucket over
// its REST API, every request signed by the cloud server's signing service
// (the daemon holds no keys for the store).
//
//   - URL "<scheme>://<host>/<bucket>/<object name>"; the object name is
//     percent-encoded per path segment ("/" kept) and the signed path is
//     exactly the text sent ("/<bucket>/<encoded name>");
//   - HTTPS to the store's API host by default; plain HTTP only when the
//     endpoint setting names an http:// URL (tests);
//   - an answer other than 200 is an error "API: <X-Error-Code>: <text>"
//     with the text from the store's error table; 40400001 alone is the
//     missing object (IsNotExist);
//   - listings are one directory at a time: the prefix's directory is
//     listed in tab-separated pages (X-List-Iter / X-List-Limit) and names
//     not beginning with the prefix's last part are dropped; a directory
//     that does not exist lists as empty;
//   - reads fetch the whole object and serve the asked range of it;
//   - uploads stream through a signing::Writer into one upload task;
//   - every request runs under the caller's context (deadline) and the
//     blob layer's caps on request time and body sizes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"
#include "sync/storage/blob.h"
#include "sync/storage/signed_bucket.h"
#include "sync/storage/signing.h"

namespace orrery::storage {

// The store's general API host, spoken to over HTTPS.
inline constexpr const char* kUpyunDefaultEndpoint = "https://v0.api.upyun.com";
// The end marker of a listing's iterator.
inline constexpr const char* kUpyunListEnd = "g2gCZAAEbmV4dGQAA2VvZg";

// Description of an X-Error-Code value: "unknown" for the empty code,
// empty for a code the table lacks.
std::string UpyunErrorText(std::string_view code);

// One page of a listing body: tab-separated records (CSV quoting) of name,
// type, size and Unix seconds. Keeps the names beginning with name_prefix
// and makes their keys dir + name.
Result<signing::ListPageResult> ParseUpyunList(std::string_view body, std::string_view dir,
                                               std::string_view name_prefix);

class upyunBucket : public SignedBucket {
 public:
  struct requestOptions {
    std::string Method = {};
    std::string Path = {};  // object name or directory, without leading "/"
    std::string ContentType = {};
    std::string ContentMD5 = {};
  };

  // endpoint: "https://host[:port]" or "http://host[:port]"; without a
  // scheme, https.
  upyunBucket(std::string bucket, std::string endpoint,
              std::shared_ptr<const signing::Authorizer> auth);

  // A signed request (the body and time limit are the caller's).
  Result<net::HttpRequest> NewRequest(const requestOptions& options) const;

  Result<signing::Attributes> Attributes(const Context& ctx, std::string_view key) const override;
  Result<signing::ListPageResult> ListPaged(const Context& ctx,
                                            signing::ListOptions* options) const;
  // length < 0: to the end.
  Result<std::unique_ptr<signing::Reader>> NewRangeReader(const Context& ctx, std::string_view key,
                                                          std::int64_t offset,
                                                          std::int64_t length) const override;
  Result<std::unique_ptr<signing::Writer>> NewTypedWriter(
      const Context& ctx, std::string_view key, std::string_view content_type,
      const signing::WriterOptions& options) const override;

  const std::string& Bucket() const { return bucket_; }
  const std::string& Scheme() const { return scheme_; }
  const std::string& Host() const { return host_; }

 protected:
  Result<net::HttpRequest> ObjectRequest(std::string_view method,
                                         std::string_view key) const override;
  Result<> CheckAnswer(const net::HttpResponse& r) const override;
  // The store's listing iterator is its own and cannot be made from a
  // name: a listing after a name lists the directory from its start (the
  // listing above drops what comes before the name).
  Result<blob::Page> listPage(const Context& ctx, std::string_view prefix,
                              std::string_view page_token) override;

 private:
  const std::string bucket_;
  std::string scheme_;
  std::string host_;
  const std::shared_ptr<const signing::Authorizer> auth_;
};

std::shared_ptr<upyunBucket> OpenUpyunBucket(const std::string& bucket,
                                             std::shared_ptr<const signing::Authorizer> auth,
                                             const std::string& endpoint = kUpyunDefaultEndpoint);

}  // namespace orrery::storage
