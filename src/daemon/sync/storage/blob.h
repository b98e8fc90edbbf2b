// The blob-storage layer under the versioned store: a bucket of whole
// objects addressed by name. Drivers (S3 here; the signed UpYun and UCloud
// drivers plug in the same way) implement Bucket; the store above relies on
// nothing else.
//
// Contract of every driver:
//   - ReadAll returns the whole object, or an error for which IsNotExist is
//     true when the object does not exist;
//   - WriteAll stores the whole object, sending the content MD5 (16 raw
//     bytes) so the store refuses a body that changed on the way, with the
//     content type sniffed from the first bytes (SniffContentType);
//   - ListPage returns one page of the objects whose names begin with the
//     prefix (no delimiter: the whole tree below it), full names and sizes,
//     in byte-wise order of the names; a driver whose store can start a
//     listing after a given name (CanStartAfter) does so on the first page,
//     the others list from the start and the listing drops what comes
//     before (ListIterator), so that either way the objects after the name
//     are the same;
//   - WriteAll keeps the metadata given with the object, and ReadMetadata
//     gives it back (the store's own metadata headers; names lower case,
//     values percent-encoded on the way so that any bytes survive any
//     store's header rules);
//   - DeleteMany deletes a batch of objects (one request where the store
//     takes batches); an object already gone counts as deleted;
//   - a request refused for its credentials fails with an error whose root
//     cause is ErrUnauthorized, so the connection above can renew them;
//   - each request is limited by the context and by the driver's own cap,
//     and no body larger than the caps below is read or sent.
//
// Buckets hold no mutable state and may be used from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sync/storage/context.h"

namespace orrery::storage::blob {

// Largest object read or written: the wallpaper files, the largest objects
// the synchronisation stores, are at most 10 MiB.
inline constexpr std::size_t kMaxObjectBytes = 10u * 1024 * 1024;
// Largest body of one listing page (1000 names of up to 1 KiB with their
// XML around them fit easily).
inline constexpr std::size_t kMaxListPageBytes = 4u * 1024 * 1024;
// Largest JSON answer of the discovery, version and signing servers, and
// largest error body read from an object store.
inline constexpr std::size_t kMaxAnswerBytes = 64u * 1024;
// Most objects deleted by one batch request.
inline constexpr std::size_t kMaxDeleteBatch = 1000;
// Limit of one object-store request when the context leaves more time.
inline constexpr std::chrono::milliseconds kRequestCap{120'000};

// Root causes shared by all drivers.
inline const Error ErrEndOfList{"end of listing"};
inline const Error ErrUnauthorized{"access refused"};

// Metadata kept with an object: names of lower-case ASCII letters and
// digits (the form every store gives back as it was sent); values of any
// bytes.
using Metadata = std::map<std::string, std::string>;

struct ObjectInfo {
  std::string name;  // full object name
  std::int64_t size = 0;
};

struct Page {
  std::vector<ObjectInfo> objects;
  std::string next_token;  // empty on the last page
};

class Bucket {
 public:
  virtual ~Bucket() = default;

  Result<std::string> ReadAll(const Context& ctx, std::string_view name);
  // Sniffs the content type and writes; data over kMaxObjectBytes fails
  // without a request.
  Result<> WriteAll(const Context& ctx, std::string_view name, std::string_view data,
                    std::string_view content_md5, const Metadata& metadata = {});
  // The metadata kept with the object (IsNotExist when there is none).
  Result<Metadata> ReadMetadata(const Context& ctx, std::string_view name);
  Result<> Delete(const Context& ctx, std::string_view name);
  // Deletes every object named (at most kMaxDeleteBatch at a time);
  // objects that do not exist count as deleted. Stops at the first failure.
  Result<> DeleteMany(const Context& ctx, const std::vector<std::string>& names);
  // One page. start_after applies to the first page (no page_token) of a
  // driver that CanStartAfter, and is ignored by the others.
  Result<Page> ListPage(const Context& ctx, std::string_view prefix, std::string_view page_token,
                        std::string_view start_after = {});
  // Whether the store's listing can start after a given name.
  virtual bool CanStartAfter() const { return false; }

  // True when e says the object does not exist (any wrapping).
  virtual bool IsNotExist(const Error& e) const = 0;

 protected:
  virtual Result<std::string> readObject(const Context& ctx, std::string_view name) = 0;
  // metadata: values already percent-encoded.
  virtual Result<> writeObject(const Context& ctx, std::string_view name, std::string_view data,
                               std::string_view content_type, std::string_view content_md5,
                               const Metadata& metadata) = 0;
  // The object's metadata as the store gives it back (values still
  // percent-encoded).
  virtual Result<Metadata> readMetadata(const Context& ctx, std::string_view name) = 0;
  virtual Result<> deleteObject(const Context& ctx, std::string_view name) = 0;
  virtual Result<Page> listPage(const Context& ctx, std::string_view prefix,
                                std::string_view page_token) = 0;
  // The first page of the objects after start_after, for a driver that
  // CanStartAfter.
  virtual Result<Page> listPageAfter(const Context& ctx, std::string_view prefix,
                                     std::string_view start_after);
  // A batch of deletions, at most kMaxDeleteBatch names; by default one
  // request each.
  virtual Result<> deleteObjects(const Context& ctx, const std::vector<std::string>& names);
};

// Listing by prefix, one object at a time, fetching pages as needed; with
// start_after, only the names that sort after it (byte-wise). The end is
// the error ErrEndOfList (returned as it is, never wrapped); after any
// error the iterator stays at that error.
class ListIterator {
 public:
  ListIterator(std::shared_ptr<Bucket> bucket, std::string prefix, std::string start_after = {})
      : bucket_(std::move(bucket)),
        prefix_(std::move(prefix)),
        start_after_(std::move(start_after)) {}

  Result<ObjectInfo> Next(const Context& ctx);

 private:
  std::shared_ptr<Bucket> bucket_;
  std::string prefix_;
  std::string start_after_;
  std::vector<ObjectInfo> page_;
  std::size_t pos_ = 0;
  std::string token_;
  bool fetched_ = false;  // at least one page read
  std::optional<Error> error_;
};

// The content type of data by the MIME sniffing standard's rules for
// resources without a declared type (at most the first 512 bytes are
// looked at): markup, PDF, PostScript, text with a byte order mark, images,
// audio and video, fonts, archives, WebAssembly; otherwise
// "text/plain; charset=utf-8" when no byte is binary, else
// "application/octet-stream".
std::string SniffContentType(std::string_view data);

}  // namespace orrery::storage::blob
