// Application file storage: whitelisted applications keep files in the
// user's cloud space. A file's key is the local path the application gave
// when uploading it; each application's files are recorded under its
// executable path (bin_path). The cloud server grants one pre-signed object
// URL per transfer (/app/acl) and keeps a metadata record per application
// and key (/app/meta); the transfer itself goes to the object store
// (object_store.h).
//
// Downloads land in the cache directory first, at a path whose suffix is
// the Unix-nanosecond time of the download (the cache cleaning reads it),
// and are moved to the caller's target only after the transfer and its
// checks succeeded: a failed or corrupt download never touches the target.
//
// The bus methods (daemon_files_bus.cpp) check the region and the caller
// first; the operations here assume a checked caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/record.h"
#include "session/session_data.h"

namespace orrery::cloud {

// The only object store the grants may name (Aliyun OSS).
inline constexpr std::int64_t kUssOSS = 4;
// Version of the bus answers' wrapper.
inline constexpr const char* kRespVersion = "1.0";

// The data of the grant call.
struct ACLData {
  std::string SignURL;
  static constexpr std::string_view kTypeName = "client.ACLData";
  static constexpr auto Fields() {
    return std::tuple{record::Member("sign_url", &ACLData::SignURL)};
  }
};
struct ACLResponse {
  std::int64_t Uss = 0;
  ACLData ACL;
  static constexpr std::string_view kTypeName = "client.ACLResponse";
  static constexpr auto Fields() {
    return std::tuple{record::Member("uss", &ACLResponse::Uss),
                      record::Member("acl", &ACLResponse::ACL)};
  }
};

struct MetaData {
  std::string UUID;
  std::string AppID;
  std::string Key;
  std::string SvcAddr;
  std::string Bucket;
  std::string Md5;
  std::int64_t Size = 0;
  std::int64_t UssType = 0;
  bool Encrypted = false;
  static constexpr std::string_view kTypeName = "client.MetaData";
  static constexpr auto Fields() {
    using record::Member;
    using R = MetaData;
    return std::tuple{Member("id", &R::UUID),
                      Member("appid", &R::AppID),
                      Member("key", &R::Key).OmitEmpty(),
                      Member("svc_addr", &R::SvcAddr).OmitEmpty(),
                      Member("bucket", &R::Bucket).OmitEmpty(),
                      Member("md5", &R::Md5),
                      Member("size", &R::Size),
                      Member("uss", &R::UssType),
                      Member("encrypted", &R::Encrypted).OmitEmpty()};
  }
};

struct AppSpaceUsageItem {
  std::string Path;
  std::int64_t Size = 0;
  static constexpr std::string_view kTypeName = "client.AppSpaceUsageItem";
  static constexpr auto Fields() {
    return std::tuple{record::Member("bin_path", &AppSpaceUsageItem::Path),
                      record::Member("size", &AppSpaceUsageItem::Size)};
  }
};

struct UserSpaceUsage {
  std::string UID;
  std::int64_t TotalSz = 0;
  std::vector<AppSpaceUsageItem> AppUseLs;
  static constexpr std::string_view kTypeName = "client.UserSpaceUsage";
  static constexpr auto Fields() {
    using record::Member;
    using R = UserSpaceUsage;
    return std::tuple{Member("userid", &R::UID), Member("total_size", &R::TotalSz),
                      Member("use_list", &R::AppUseLs)};
  }
};

inline Result<ACLResponse> DecodeACLResponse(std::string_view text) {
  return record::From<ACLResponse>(text);
}
inline Result<MetaData> DecodeMetaData(std::string_view text) {
  return record::From<MetaData>(text);
}
inline std::string EncodeMetaData(const MetaData& m) { return record::Marshal(m); }
inline Result<UserSpaceUsage> DecodeUserSpaceUsage(std::string_view text) {
  return record::From<UserSpaceUsage>(text);
}

// The bus answers' wrapper {"version":"1.0","data":<data_json>} as bytes.
std::vector<std::uint8_t> respData(const std::string& data_json);

// ---- local files ----

// Whether the service may write a file at path: an existing path writable by
// this user (others may write it; or the group may and it is the user's
// primary group; or the owner may and it is the user); a missing path whose
// parent (the text before the last "/") exists or can be created. Refusals:
// an existing directory that is not writable 7512, anything else 7505.
Result<> CheckWriteFile(const std::string& path);

struct SizeDigest {
  std::int64_t size = 0;
  std::string md5;  // 32 lower-case hex digits; empty when not asked for
};
// Size (and MD5 when asked) of the file at path: 7505 when it cannot be
// examined or read, 7512 for a directory.
Result<SizeDigest> md5sumAndsize(const std::string& path, bool with_digest);

// <cache_dir>/<open_id>/<exe name>_<md5(bin_path)>/<md5(key)>_<key name>.<unix_ns>
// "<last element of bin_path>_<MD5 of bin_path>": a program's staging
// directory below the account's.
std::string StageDirName(const std::string& bin_path);
std::string genTempPath(const std::string& cache_dir, const std::string& open_id,
                        const std::string& bin_path, const std::string& key, std::int64_t unix_ns);

// Moves src to dst the way mv does: into dst when dst is an existing
// directory, over dst otherwise; a rename, or a copy and delete across file
// systems. Returns where the file now is.
Result<std::string> MoveFile(const std::string& src, const std::string& dst);

// Whether a file of size fits: total minus the file minus every used size
// must not be negative. Arithmetic that leaves the 64-bit range is "no
// space" too.
Result<> SpaceFits(const UserSpaceUsage& usage, std::int64_t size);

// The operations behind the bus methods.
class AppFiles {
 public:
  struct Deps {
    session::SessionData* sess = nullptr;
    // The download cache directory.
    std::function<std::string()> cache_dir;
  };
  explicit AppFiles(Deps deps) : deps_(std::move(deps)) {}

  // Size limits and the user's space (7510, 7508).
  Result<> CheckSpace(const std::string& path);
  // Grant, then transfer of the file (key = path).
  Result<> DoUpload(const std::string& bin_path, const std::string& path);
  // Records the uploaded file's metadata; the server's answer object.
  Result<nlohmann::json> NoteMetaData(const std::string& bin_path, const std::string& path);
  // Grant, then transfer into a fresh temporary path, which is returned.
  Result<std::string> DoDownload(const std::string& bin_path, const std::string& key);
  // Places a downloaded file at target when target is acceptable; returns
  // where the caller finds the file (the temporary path when placing was
  // not possible). Never fails.
  std::string CheckMetadata(const std::string& tmp, const std::string& target);
  Result<MetaData> GetMetaData(const std::string& bin_path, const std::string& key);
  // The server's answer text.
  Result<std::string> DeleteMeta(const std::string& bin_path, const std::string& key);
  Result<> Empty();

 private:
  Result<ACLResponse> Grant(const std::string& token, const std::string& bin_path,
                            const std::string& key, const std::string& method,
                            const std::string& md5);

  Deps deps_;
};

}  // namespace orrery::cloud
