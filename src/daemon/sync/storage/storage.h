// The versioned key/value store of the settings synchronisation, on top of
// a blob-storage bucket.
//
// A value is an opaque byte string under a key (index, dock,
// background/files/greeter, ...). A write that asks for it gets a fresh
// version label from the sync server and is stored as the object
// "<prefix>/<key>.<version>", so older versions stay; readers ask for one
// version, for the bare key, or for "latest", the byte-wise greatest
// version found by listing the key.
//
// Finding "latest" costs the same however many versions a key has: a
// listing can start after a name, and versions are issued in increasing
// order, so a caller that knows a version of the key (the newest it has
// seen) lists only what is newer; one that knows none lists the versions
// of the last day, week, month and year before it lists them all. Either
// way the answer is the version a listing of every version gives.
//
// Versions are 14 characters: ten digits of Unix seconds and four more
// that only order versions issued within one second. A listed name whose
// extension (after the last "." following the last "/") is exactly 14
// characters is a versioned object; any other name is a bare key.
//
// Errors wrap their cause with a short context ("context: cause"); a
// missing key or version is recognised through the root cause ErrNotFound.
// A Storage is immutable after creation and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sync/storage/blob.h"
#include "sync/storage/context.h"
#include "sync/storage/token_source.h"

namespace orrery::storage {

// The not-found error of the store.
inline const Error ErrNotFound{"key or version does not Found"};

inline constexpr std::size_t kVersionLength = 14;
inline constexpr const char* kLatest = "latest";
// The time windows, in days back, that a listing of what is newer than a
// point in time tries before it lists everything (versions begin with the
// second they were issued).
inline constexpr int kLookBackDays[] = {1, 7, 30, 365};
// Limit of one request to the sync, cloud or signing server.
inline constexpr std::chrono::milliseconds kServerRequestLimit{30'000};

struct GetOptions {
  std::string Version;  // an exact version, "latest", or empty for the bare key
  // With "latest": a version of the key seen before, the newest known; the
  // listing starts after it (Storage::Latest).
  std::string Known = {};
};
struct SetOptions {
  bool NewVersion = false;  // ask the server for a new version before writing
  // Kept with the object.
  blob::Metadata Metadata = {};
};
struct DeleteOptions {
  std::string Version;  // one version, or empty for all versions of the key
};
struct ListOptions {
  std::string Prefix;  // key prefix
  // Only the objects whose names sort after ToPath(Prefix, After); empty:
  // all of them.
  std::string After = {};
};
struct GetResult {
  std::string Version;  // the version read; empty for the bare key
  std::string Content;
};
struct ListObject {
  std::string Key;      // without the account prefix and the version
  std::string Version;  // empty when the name carries none
  std::int64_t Size = 0;
};
struct timeVersionResult {
  std::string Time;  // JSON key timeVersion
};

// Lexical cleaning of a slash-separated path: repeated slashes collapse,
// "." elements vanish, ".." removes the element before it (and is dropped
// at the root of a rooted path), a trailing slash is dropped; the empty
// path cleans to ".".
std::string CleanPath(std::string_view path);

// Listing of a Storage, turning object names back into keys and versions.
class ListIterator {
 public:
  ListIterator(std::string prefix, blob::ListIterator blobList)
      : prefix_(std::move(prefix)), blobList_(std::move(blobList)) {}

  // The next object. The end of the listing is blob::ErrEndOfList as it
  // is; other failures are wrapped as "Next".
  Result<ListObject> Next(const Context& ctx);

  // Key and version of a listed name below prefix.
  static ListObject Parse(std::string_view prefix, std::string_view name, std::int64_t size);

 private:
  std::string prefix_;
  blob::ListIterator blobList_;
};

class Storage {
 public:
  // Where new versions come from; unset: the sync server's /timeVersion.
  using VersionSource = std::function<Result<std::string>()>;

  // tokens: process-wide, outlives the storage. expiry: end of validity of
  // the credentials behind bucket, if they have one.
  Storage(const TokenSource* tokens, std::string prefix, std::shared_ptr<blob::Bucket> bucket,
          std::optional<std::chrono::system_clock::time_point> expiry = std::nullopt,
          VersionSource versions = nullptr);

  // prefix/key, cleaned, then "." and version when one is given.
  std::string ToPath(std::string_view key, std::string_view version) const;

  // A fresh version from the sync server. The answer must carry a
  // 14-character timeVersion; anything else fails ("decode result").
  Result<std::string> NewVersion() const;

  // Writes data under key (with a new version when asked); returns the
  // version written, empty when none was asked for.
  Result<std::string> Set(const Context& ctx, std::string_view key, std::string_view data,
                          const SetOptions& options = {}) const;
  Result<GetResult> Get(const Context& ctx, std::string_view key,
                        const std::optional<GetOptions>& options = std::nullopt) const;
  // The greatest version of exactly this key; ErrNotFound when it has none.
  // known (a version of the key seen before) lists only the versions after
  // it, and is itself the answer when there is none: Get reads it and, if
  // it is gone, lists again without it. Without known, the last day, week,
  // month and year are tried before the whole listing.
  Result<std::string> Latest(const Context& ctx, std::string_view key,
                             std::string_view known = {}) const;
  // The metadata kept with one version of key (the bare key for an empty
  // version); ErrNotFound when there is no such object.
  Result<blob::Metadata> Metadata(const Context& ctx, std::string_view key,
                                  std::string_view version) const;
  // Every version of exactly this key after the version after (all of them
  // when it is empty), in listing order (bare objects left out); empty
  // when it has none.
  Result<std::vector<ListObject>> Versions(const Context& ctx, std::string_view key,
                                           std::string_view after = {}) const;
  // Deletes these versions (one request per batch where the store takes
  // batches); a version already gone counts as deleted.
  Result<> RemoveVersions(const Context& ctx, const std::vector<ListObject>& versions) const;
  // Never fails itself; the listing stays inside the account's prefix.
  ListIterator List(const Context& ctx, const ListOptions& options) const;
  // One version, or every version of exactly this key ("Not Found" when
  // there is none).
  Result<> Remove(const Context& ctx, std::string_view key,
                  const DeleteOptions& options = {}) const;

  const std::string& prefix() const { return prefix_; }
  const std::shared_ptr<blob::Bucket>& Bucket() const { return bucket_; }
  std::optional<std::chrono::system_clock::time_point> Expiry() const { return expiry_; }

 private:
  const TokenSource* tokens_;
  std::string prefix_;
  std::shared_ptr<blob::Bucket> bucket_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
  VersionSource versions_;

  // The greatest version of key among those listed after the version
  // after (all when empty); nullopt when the listing has none.
  Result<std::optional<std::string>> greatest(const Context& ctx, std::string_view key,
                                              std::string_view after) const;
  // Latest, and whether the answer was seen in a listing (known alone is not).
  Result<std::pair<std::string, bool>> latest(const Context& ctx, std::string_view key,
                                              std::string_view known) const;
};

}  // namespace orrery::storage
