// What the drivers whose requests the cloud server signs (UpYun, UCloud)
// share above their own requests: a driver gives its range reader, typed
// writer and a request for one object, and gets the blob layer's whole-object
// read, write (with metadata) and delete, the metadata read, Delete, the missing-object test and
// the unsupported signed URL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"
#include "sync/storage/blob.h"
#include "sync/storage/signing.h"

namespace orrery::storage {

class SignedBucket : public blob::Bucket {
 public:
  // length < 0: to the end.
  virtual Result<std::unique_ptr<signing::Reader>> NewRangeReader(const Context& ctx,
                                                                  std::string_view key,
                                                                  std::int64_t offset,
                                                                  std::int64_t length) const = 0;
  virtual Result<std::unique_ptr<signing::Writer>> NewTypedWriter(
      const Context& ctx, std::string_view key, std::string_view content_type,
      const signing::WriterOptions& options) const = 0;
  // The object's type, size, time and metadata (HEAD).
  virtual Result<signing::Attributes> Attributes(const Context& ctx,
                                                 std::string_view key) const = 0;

  Result<> Delete(const Context& ctx, std::string_view key) const;
  // Not offered by these stores: signing::ErrNotImplemented.
  Result<std::string> SignedURL(std::string_view key) const;

  // signing::ErrNotFound at the root.
  bool IsNotExist(const Error& e) const override;
  static bool IsNotImplemented(const Error& e);

 protected:
  // The signed request of method for the object key, with no body.
  virtual Result<net::HttpRequest> ObjectRequest(std::string_view method,
                                                 std::string_view key) const = 0;
  // The store's answer as an error, or success.
  virtual Result<> CheckAnswer(const net::HttpResponse& r) const = 0;

  // A listed page as the blob layer's.
  static blob::Page ToPage(signing::ListPageResult page);

  Result<std::string> readObject(const Context& ctx, std::string_view name) override;
  Result<> writeObject(const Context& ctx, std::string_view name, std::string_view data,
                       std::string_view content_type, std::string_view content_md5,
                       const blob::Metadata& metadata) override;
  Result<blob::Metadata> readMetadata(const Context& ctx, std::string_view name) override;
  Result<> deleteObject(const Context& ctx, std::string_view name) override;
};

}  // namespace orrery::storage
