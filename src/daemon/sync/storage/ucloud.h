// The UCloud driver of the blob-storage layer: a UCloud object-storage
// bucket over its REST interface, every request signed by the cloud
// server's signing service (the daemon holds no keys for the store).
//
//   - the bucket is the first label of the host name:
//     "<scheme>://<bucket>.<host>/<object name>"; the object name is
//     percent-encoded per path segment and signed exactly as sent (no
//     leading "/", no bucket); listing query values are encoded the same
//     way;
//   - HTTPS to the region's host by default; plain HTTP only when the
//     endpoint setting names an http:// URL (tests);
//   - 2xx is success; 404 is the missing object (IsNotExist); other
//     answers carry the store's RetCode and ErrMsg: "API: <code>: <text>";
//   - listings are JSON pages (prefix, marker, limit; NextMarker pages on);
//   - reads ask for a byte range and must get 206; a whole-object read also
//     takes a 200, and an empty object (416 to the range from 0) reads as
//     empty; the object's attributes come from a HEAD request;
//   - uploads (POST) stream through a signing::Writer into one upload task;
//   - every request, uploads and deletes included, runs under the caller's
//     context (deadline) and the blob layer's caps on request time and body
//     sizes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"
#include "sync/storage/blob.h"
#include "sync/storage/signed_bucket.h"
#include "sync/storage/signing.h"

namespace orrery::storage {

// The object-storage host of the region that holds the sync buckets.
inline constexpr const char* kUcloudDefaultEndpoint = "https://cn-bj.ufileos.com";

// A listing answer: {"NextMarker": "...", "DataSet": [{"FileName", "Size",
// "ModifyTime"}, ...]}, member names matched without regard to case.
Result<signing::ListPageResult> ParseUcloudList(std::string_view body);

class ucloudBucket : public SignedBucket {
 public:
  struct requestOptions {
    std::string Method = {};
    std::string Path = {};  // object name without leading "/"; empty for listings
    std::string ContentType = {};
    std::string ContentMD5 = {};
    std::string ListPrefix = {};
    // name and value (none: the bare name); listings only.
    std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> QueryParams =
        std::nullopt;
  };

  // endpoint: "https://host[:port]" or "http://host[:port]"; without a
  // scheme, https.
  ucloudBucket(std::string bucket, std::string endpoint,
               std::shared_ptr<const signing::Authorizer> auth);

  Result<net::HttpRequest> NewRequest(const requestOptions& options) const;

  // Metadata: the object's "X-Ufile-Meta-*" headers, names lower case.
  Result<signing::Attributes> Attributes(const Context& ctx, std::string_view key) const override;
  // limit is sent only for a PageSize above 0.
  Result<signing::ListPageResult> ListPaged(const Context& ctx,
                                            const signing::ListOptions& options) const;
  // length < 0: to the end.
  Result<std::unique_ptr<signing::Reader>> NewRangeReader(const Context& ctx, std::string_view key,
                                                          std::int64_t offset,
                                                          std::int64_t length) const override;
  // Metadata of the options goes as "X-Ufile-Meta-<name>" headers.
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
  Result<blob::Page> listPage(const Context& ctx, std::string_view prefix,
                              std::string_view page_token) override;
  // The listing's marker is a name to start from: start_after itself, which
  // the listing above drops should the store list it.
  Result<blob::Page> listPageAfter(const Context& ctx, std::string_view prefix,
                                   std::string_view start_after) override;

 public:
  bool CanStartAfter() const override { return true; }

 private:
  const std::string bucket_;
  std::string scheme_;
  std::string host_;
  const std::shared_ptr<const signing::Authorizer> auth_;
};

std::shared_ptr<ucloudBucket> OpenUcloudBucket(
    const std::string& bucket, std::shared_ptr<const signing::Authorizer> auth,
    const std::string& endpoint = kUcloudDefaultEndpoint);

}  // namespace orrery::storage
