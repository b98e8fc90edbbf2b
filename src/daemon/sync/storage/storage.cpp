/*
 * Keeps versioned objects in a bucket under names of the form prefix/key.version and finds the
 * newest version by listing. ToPath builds these names and ListIterator::Parse takes them apart,
 * so the two must stay in step. Set asks the sync server for a version before it writes, and Get
 * can look up the latest one before it reads. The searches rely on versions of equal length that
 * begin with their Unix second, which makes text order follow time.
 */
#include "sync/storage/storage.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/env.h"
#include "base/gojson.h"
#include "net/http_call.h"
#include "net/http_client.h"
#include "sync/storage/backend.h"

namespace orrery::storage {

// Resolves ".", ".." and repeated slashes by text alone. For example "a/b/../c" gives "a/c",
// "a/../../b" gives "../b" and "/../a" gives "/a". An empty path, or one that cancels out, gives
// ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  // dotdot marks the part of out that a later ".." may not remove: the root slash, or leading ".."
  // segments already written.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Drops the slash before the removed segment as well: "a/b" first becomes "a/" and then
        // "a".
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // Adds a separator only between segments, since a rooted path already begins with its slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

// ---- listing ----

ListObject ListIterator::Parse(std::string_view prefix, std::string_view name, std::int64_t size) {
  // Strips the prefix and the slash after it, so that keys come out relative and ToPath can add
  // the prefix again. The size test guarantees at least one character to remove beyond the prefix.
  if (!prefix.empty() && name.size() > prefix.size() && name.starts_with(prefix))
    name.remove_prefix(prefix.size() + 1);
  ListObject o;
  o.Size = size;
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  const bool has_ext =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
  // Length alone tells a version from an ordinary extension. In "dock.17000000001234" the dot is
  // at 4 and the size is 19, so 15 characters remain, the dot plus 14, and the name splits.
  // "notes.txt" stays whole as a key with an empty version.
  if (has_ext && name.size() - dot == kVersionLength + 1) {
    o.Key = std::string(name.substr(0, dot));
    o.Version = std::string(name.substr(dot + 1));
  } else {
    o.Key = std::string(name);
  }
  return o;
}

Result<ListObject> ListIterator::Next(const Context& ctx) {
  auto o = blobList_.Next(ctx);
  if (!o) {
    // The end of the list is passed on unwrapped because it is the normal way for a caller's loop
    // to stop.
    if (o.error().Is(blob::ErrEndOfList)) return Fail(o.error());
    return Fail(Error::Wrap("Next", o.error()));
  }
  return Parse(prefix_, o->name, o->size);
}

// ---- Storage ----

Storage::Storage(const TokenSource* tokens, std::string prefix,
                 std::shared_ptr<blob::Bucket> bucket,
                 std::optional<std::chrono::system_clock::time_point> expiry,
                 VersionSource versions)
    : tokens_(tokens),
      prefix_(std::move(prefix)),
      bucket_(std::move(bucket)),
      expiry_(expiry),
      versions_(std::move(versions)) {}

// With prefix "u1" and key "dock" this gives "u1/dock", and a version is appended after a dot.
// Cleaning happens before that, so the version text is never altered. If prefix and key are both
// empty, the path is empty and not ".".
std::string Storage::ToPath(std::string_view key, std::string_view version) const {
  std::string joined;
  if (!prefix_.empty() && !key.empty()) {
    joined = CleanPath(prefix_ + "/" + std::string(key));
  } else if (!prefix_.empty() || !key.empty()) {
    joined = CleanPath(prefix_.empty() ? key : std::string_view(prefix_));
  }
  if (version.empty()) return joined;
  return joined + "." + std::string(version);
}

namespace {

// What the sync server hands out: ten digits of Unix seconds and four more
// characters; a name part with "/" would leave the key's place.
bool ValidVersion(std::string_view v) {
  if (v.size() != kVersionLength || v.find('/') != std::string_view::npos) return false;
  return std::all_of(v.begin(), v.begin() + 10, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Takes the version from the injected source if there is one, otherwise from the sync server.
// Either way it must pass ValidVersion before it can become part of an object name.
Result<std::string> Storage::NewVersion() const {
  if (versions_) {
    auto v = versions_();
    if (v && !ValidVersion(*v)) return Fail(Error::Wrap("decode result", Error("not a version")));
    return v;
  }
  const std::string url = env::Get(env::kSyncServerApi) + "/timeVersion";
  if (auto built = net::BuildURL("GET", url, std::nullopt); !built)
    return Fail(Error::Wrap("time version", built.error()));

  // A token refused while the session renews it (the server drops the old
  // one when it issues the new) is asked again once with the new token.
  std::string sent;
  Result<net::HttpResponse> r = Fail("no request");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = tokens_ ? tokens_->Token() : Result<std::string>(Fail("no token source"));
    if (!token) return Fail(Error::Wrap("time version", token.error()));
    // The session still holds the refused token, so asking again would be pointless. The 401
    // answer stays in r and its body is decoded below.
    if (attempt > 0 && *token == sent) break;
    sent = *token;
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Cookie", net::CookiePair("token", sent)}};
    req.body_for_any_status = true;  // the answer's body decides
    req.timeout = kServerRequestLimit;
    req.max_body = blob::kMaxAnswerBytes;
    r = net::AccountClient().Do(req);
    if (!r) return Fail(Error::Wrap("http do", r.error()));
    // The request can succeed while reading its body fails; such a partial body must not be
    // parsed.
    if (r->read_error) return Fail(Error::Wrap("http do", *r->read_error));
    if (r->status != 401) break;
  }

  timeVersionResult result;
  auto j = ParseAnswerObject(r->body);
  if (!j) return Fail(Error::Wrap("decode result", j.error()));
  // A missing or null member is not reported here but left to the version check below.
  if (auto it = j->find("timeVersion"); it != j->end() && !it->is_null()) {
    if (!it->is_string())
      return Fail(Error::Wrap("decode result", Error("timeVersion is not a string")));
    result.Time = it->get<std::string>();
  }
  // Writing under an empty or malformed version would store an object that
  // no listing recognises as a version of its key.
  if (!ValidVersion(result.Time)) {
    return Fail(Error::Wrap("decode result", Error(fmt::format("timeVersion {} is not a version",
                                                               gojson::Quote(result.Time)))));
  }
  return result.Time;
}

// Returns the version it wrote under, which the caller needs to find the object again. Without
// NewVersion the object goes to the plain key and the returned version is empty.
Result<std::string> Storage::Set(const Context& ctx, std::string_view key, std::string_view data,
                                 const SetOptions& options) const {
  std::string version;
  if (options.NewVersion) {
    auto v = NewVersion();
    if (!v) return Fail(Error::Wrap("NewVersion", v.error()));
    version = std::move(*v);
  }
  const std::string name = ToPath(key, version);
  auto written = bucket_->WriteAll(ctx, name, data, MD5(data), options.Metadata);
  if (!written) return Fail(Error::Wrap("WriteAll spath:" + name, written.error()));
  return version;
}

// The version is put into the name as given; unlike Get, this does not look up the latest one.
Result<blob::Metadata> Storage::Metadata(const Context& ctx, std::string_view key,
                                         std::string_view version) const {
  auto got = bucket_->ReadMetadata(ctx, ToPath(key, version));
  if (!got) {
    if (bucket_->IsNotExist(got.error())) return Fail(ErrNotFound);
    return Fail(Error::Wrap("ReadMetadata", got.error()));
  }
  return got;
}

Result<GetResult> Storage::Get(const Context& ctx, std::string_view key,
                               const std::optional<GetOptions>& options) const {
  std::string version = options ? options->Version : std::string();
  const bool latest = version == kLatest;
  // False only if latest fell back to the caller's known version without having seen it in a
  // listing.
  bool listed = true;
  if (latest) {
    auto found = this->latest(ctx, key, options->Known);
    if (!found) return Fail(Error::Wrap("Latest", found.error()));
    std::tie(version, listed) = std::move(*found);
  }
  auto data = bucket_->ReadAll(ctx, ToPath(key, version));
  // Suppose Known names a version that was deleted and nothing newer exists: the read fails, and
  // the search starts again with an empty Known. That path reports only listed versions, so the
  // recursion goes one level deep at most.
  if (!data && !listed && bucket_->IsNotExist(data.error())) {
    // The known version is gone and nothing newer was listed: the key's
    // versions were removed since. List them all.
    return Get(ctx, key, GetOptions{kLatest, {}});
  }
  if (!data) {
    if (bucket_->IsNotExist(data.error())) return Fail(ErrNotFound);
    return Fail(Error::Wrap("ReadAll", data.error()));
  }
  return GetResult{std::move(version), std::move(*data)};
}

// Returns the highest version of exactly this key listed after the given point, or nothing if
// there is none. It walks the whole listing and compares, so it does not depend on the order of
// the entries.
Result<std::optional<std::string>> Storage::greatest(const Context& ctx, std::string_view key,
                                                     std::string_view after) const {
  auto it = List(ctx, ListOptions{std::string(key), std::string(after)});
  std::optional<std::string> out;
  for (;;) {
    auto o = it.Next(ctx);
    if (!o) {
      if (o.error().Is(blob::ErrEndOfList)) break;
      return Fail(Error::Wrap("Next", o.error()));
    }
    if (o->Key != key) continue;  // index2 is not a version of index
    // Plain string comparison is enough, as versions have equal length and start with ten digits.
    // An object without a version counts too, but any real version beats its empty one.
    if (!out || o->Version > *out) out = std::move(o->Version);
  }
  return out;
}

// The flag in the pair says whether the version was seen in a listing. A known version of full
// length limits the search to what is newer, and is itself returned with false if nothing is.
Result<std::pair<std::string, bool>> Storage::latest(const Context& ctx, std::string_view key,
                                                     std::string_view known) const {
  if (known.size() == kVersionLength) {
    auto newer = greatest(ctx, key, known);
    if (!newer) return Fail(newer.error());
    if (*newer) return std::pair{std::move(**newer), true};
    return std::pair{std::string(known), false};
  }
  // Versions begin with the second they were issued: whatever is newer
  // than a point in time lists after its ten digits. The first window
  // with a version holds the greatest one.
  using namespace std::chrono;
  const std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  for (const int days : kLookBackDays) {
    // With now at 1700000000 and a window of one day, from is 1699913600. Each window is open
    // towards the present, so a version issued later than the clock here suggests is still found.
    const std::int64_t from = now - std::int64_t{days} * 86400;
    if (from < 0) break;
    // Padding to ten digits keeps text order equal to number order. The bare seconds sort before
    // any version that begins with them, so versions of that very second are included.
    auto found = greatest(ctx, key, fmt::format("{:010}", from));
    if (!found) return Fail(found.error());
    if (*found) return std::pair{std::move(**found), true};
  }
  // No window held a version, so the key is either older than all of them or absent; only this
  // full listing can tell.
  auto all = greatest(ctx, key, {});
  if (!all) return Fail(all.error());
  if (!*all) return Fail(ErrNotFound);
  return std::pair{std::move(**all), true};
}

// Drops the listed flag, so a returned known version may no longer exist in the bucket.
Result<std::string> Storage::Latest(const Context& ctx, std::string_view key,
                                    std::string_view known) const {
  auto found = latest(ctx, key, known);
  if (!found) return Fail(found.error());
  return std::move(found->first);
}

// Lists by name prefix, which also brings in longer keys, so entries of other keys and objects
// without a version are filtered out. A key without versions gives an empty list, not an error.
Result<std::vector<ListObject>> Storage::Versions(const Context& ctx, std::string_view key,
                                                  std::string_view after) const {
  auto it = List(ctx, ListOptions{std::string(key), std::string(after)});
  std::vector<ListObject> out;
  for (;;) {
    auto o = it.Next(ctx);
    if (!o) {
      if (o.error().Is(blob::ErrEndOfList)) break;
      return Fail(Error::Wrap("Next", o.error()));
    }
    if (o->Key != key || o->Version.empty()) continue;
    out.push_back(std::move(*o));
  }
  return out;
}

Result<> Storage::RemoveVersions(const Context& ctx,
                                 const std::vector<ListObject>& versions) const {
  std::vector<std::string> names;
  names.reserve(versions.size());
  // Keys from a listing have lost the account prefix; ToPath puts it back to get the full object
  // names.
  for (const auto& v : versions) names.push_back(ToPath(v.Key, v.Version));
  return bucket_->DeleteMany(ctx, names);
}

ListIterator Storage::List(const Context&, const ListOptions& options) const {
  // Cleaned in the same way as ToPath does it, because Parse compares this text with the start of
  // the stored names.
  const std::string own = prefix_.empty() ? std::string() : CleanPath(prefix_);
  std::string blob_prefix = ToPath(options.Prefix, "");
  // The account prefix alone would also match the names of every other
  // prefix that begins with it ("u1" and "u10/..."): list below it.
  if (!own.empty() && blob_prefix == own) blob_prefix += "/";
  // The starting point must be a full object name, like the names it is compared with: version
  // "1700000000" of "dock" under "u1" becomes "u1/dock.1700000000".
  std::string after = options.After.empty() ? std::string() : ToPath(options.Prefix, options.After);
  return ListIterator(own, blob::ListIterator(bucket_, std::move(blob_prefix), std::move(after)));
}

// With a version, deletes that one object. Without one, deletes each listed object of the key,
// including one that has no version.
Result<> Storage::Remove(const Context& ctx, std::string_view key,
                         const DeleteOptions& options) const {
  if (!options.Version.empty()) return bucket_->Delete(ctx, ToPath(key, options.Version));
  auto it = List(ctx, ListOptions{std::string(key)});
  int removed = 0;
  for (;;) {
    auto o = it.Next(ctx);
    if (!o) {
      if (o.error().Is(blob::ErrEndOfList)) break;
      return Fail(Error::Wrap("Next", o.error()));
    }
    if (o->Key != key) continue;
    auto d = bucket_->Delete(ctx, ToPath(key, o->Version));
    // Stops at the first failure; objects deleted before it stay deleted, and a repeated call goes
    // on with the rest.
    if (!d) return Fail(Error::Wrap("Delete", d.error()));
    ++removed;
  }
  if (removed == 0) return Fail("Not Found");
  return {};
}

}  // namespace orrery::storage
