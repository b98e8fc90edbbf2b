/*
 * Transfers files between the local disk and the cloud's object store and keeps their metadata on
 * the cloud server. Each server call takes its token from the session record, and each transfer
 * uses a signed URL obtained through Grant. For an upload, the space check, the transfer and the
 * metadata entry are separate methods that don't call each other. A download is staged in a
 * private cache directory, and CheckMetadata later moves it to its target or leaves it staged.
 * Session fields are copied under the session lock, which is released before the next server call.
 */
#include "cloud/app_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/config.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/gojson.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "client/cloud_call.h"
#include "cloud/cache_clear.h"
#include "cloud/object_store.h"
#include "net/envelope.h"
#include "net/errno.h"

namespace orrery::cloud {

namespace {

// "/usr/bin/app" gives "app", a string without a slash comes back whole, and one that ends in a
// slash gives an empty string.
std::string LastElement(const std::string& s) {
  const auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The 16 raw bytes of a digest given in hexadecimal.
std::string HexBytes(std::string_view hex) {
  // Setting bit 0x20 turns upper-case letters into lower-case ones, so both are accepted: "4F"
  // gives 4 and 15, together the byte 0x4f. The input must be valid hexadecimal, as other
  // characters aren't detected.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

}  // namespace

// Puts data_json in as it stands, so it must already be one complete JSON value; a string needs
// its own quotation marks.
std::vector<std::uint8_t> respData(const std::string& data_json) {
  const std::string text =
      "{\"version\":" + gojson::Quote(kRespVersion) + ",\"data\":" + data_json + "}";
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Judges an existing path by its mode bits against the process's real user and primary group,
// without asking the kernel for access. For a missing path it creates the parent directory and
// succeeds, but doesn't create the file itself.
Result<> CheckWriteFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    bool writable = false;
    if (st.st_mode & S_IWOTH) {
      std::puts("all user can write");
      writable = true;
    } else if ((st.st_mode & S_IWGRP) && st.st_gid == ::getgid()) {
      std::puts("same group can write");
      writable = true;
    } else if ((st.st_mode & S_IWUSR) && st.st_uid == ::getuid()) {
      std::puts("same uid can write");
      writable = true;
    }
    // A writable directory passes too, and the move then places the file inside it. ErrPathNotFile
    // is therefore the answer only for directories that aren't writable.
    if (writable) return {};
    if (S_ISDIR(st.st_mode)) return Fail(errno_::ErrPathNotFile);
    return Fail(errno_::ErrFileOpt);
  }
  // Only ENOENT means that the path is free to be created. After any other error, such as a parent
  // that can't be searched, nothing is known about it.
  if (errno != ENOENT) {
    LOG_ERROR("CheckWriteFile stat error:[stat {}: {}]", path, std::strerror(errno));
    return Fail(errno_::ErrFileOpt);
  }
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return Fail(errno_::ErrFileOpt);
  if (auto r = MakeDir(path.substr(0, slash)); !r) {
    LOG_ERROR("path mkdir error:[{}] ", r.error().Text());
    return Fail(errno_::ErrFileOpt);
  }
  return {};
}

// The digest is optional because it means reading the whole file. CheckSpace needs only the size,
// DoUpload needs the digest as well.
Result<SizeDigest> md5sumAndsize(const std::string& path, bool with_digest) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    LOG_ERROR("md5sumAndsize stat error:[stat {}: {}]", path, std::strerror(errno));
    return Fail(errno_::ErrFileOpt);
  }
  if (S_ISDIR(st.st_mode)) return Fail(errno_::ErrPathNotFile);
  SizeDigest out{static_cast<std::int64_t>(st.st_size), {}};
  if (!with_digest) return out;
  auto digest = MD5FileHex(path);
  if (!digest) {
    LOG_ERROR("md5sumAndsize open error:[{}]", digest.error().Text());
    return Fail(errno_::ErrFileOpt);
  }
  out.md5 = std::move(*digest);
  return out;
}

// "/usr/bin/app" gives "app_" and the 32 digits of the path's digest. The digest keeps programs of
// the same name in different directories apart, and the result holds no slash, so it is a single
// directory name.
std::string StageDirName(const std::string& bin_path) {
  return fmt::format("{}_{}", LastElement(bin_path), MD5Hex(bin_path));
}

// Key "docs/a.txt" at time 5 gives a file name of the key's digest followed by "_a.txt.5". With an
// open_id free of slashes, the path has exactly three elements below cache_dir, which
// CheckMetadata relies on. The time gives repeated downloads of one key different names.
std::string genTempPath(const std::string& cache_dir, const std::string& open_id,
                        const std::string& bin_path, const std::string& key, std::int64_t unix_ns) {
  return fmt::format("{}/{}/{}/{}_{}.{}", cache_dir, open_id, StageDirName(bin_path), MD5Hex(key),
                     LastElement(key), unix_ns);
}

namespace {

// Copies src next to dest and renames the copy over dest, so dest is either
// the old file or the whole new one.
Result<> CopyOver(const std::string& src, const std::string& dest) {
  // Reads errno, so it has to be called right after the failed call, before anything else can
  // change it.
  auto sys = [](const std::string& what, const std::string& p) {
    return Fail(fmt::format("{} {}: {}", what, p, std::strerror(errno)));
  };
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sys("open", src);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return sys("stat", src);
  // The copy lies in the directory of dest, so the final rename stays within one file system.
  // mkostemp writes the real name into tmp.
  std::string tmp = dest + ".XXXXXX";
  UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) return sys("create", tmp);
  // Removes the unfinished copy on every early return. It must be set up after mkostemp, because
  // it copies the name from tmp.
  struct Unlink {
    std::string path;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{tmp};
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys("read", src);
    if (n == 0) break;
    // write may take fewer bytes than it was given, so the loop goes on from off until the whole
    // block is written.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out.Get(), buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return sys("write", tmp);
      off += w;
    }
  }
  // mkostemp creates the file readable by its owner only, so the permission bits of the source are
  // carried over. The mask drops the file type.
  if (::fchmod(out.Get(), st.st_mode & 07777) != 0) return sys("chmod", tmp);
  // The data must be on disk before the rename, or a crash could leave dest naming an incomplete
  // file. close is checked as well, as it may report a late write error.
  if (::fsync(out.Get()) != 0) return sys("sync", tmp);
  if (::close(out.Release()) != 0) return sys("close", tmp);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return sys("rename", dest);
  // From here the copy is dest and must not be removed. The source goes last, and a failure to
  // delete it is ignored, since the move itself has succeeded.
  cleanup.keep = true;
  ::unlink(src.c_str());
  return {};
}

}  // namespace

// Tries a plain rename first and copies only when source and target are on different file systems
// (EXDEV). If dst is a directory the file keeps its name: "/tmp/x" moved to "/home/a" returns
// "/home/a/x".
Result<std::string> MoveFile(const std::string& src, const std::string& dst) {
  std::string dest = dst;
  struct stat st {};
  if (::stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dest = dst + (dst.ends_with('/') ? "" : "/") + LastElement(src);
  }
  if (::rename(src.c_str(), dest.c_str()) == 0) return dest;
  if (errno != EXDEV) {
    return Fail(fmt::format("rename {} {}: {}", src, dest, std::strerror(errno)));
  }
  if (auto r = CopyOver(src, dest); !r) return Fail(r.error());
  return dest;
}

// The file fits if the total minus its size minus all used space isn't negative. With a total of
// 100 and 80 used, size 20 leaves 0 and fits, size 21 leaves -1 and doesn't. Sums that overflow
// count as no space.
Result<> SpaceFits(const UserSpaceUsage& usage, std::int64_t size) {
  std::int64_t used = 0, left = 0;
  for (const auto& item : usage.AppUseLs) {
    if (__builtin_add_overflow(used, item.Size, &used)) return Fail(errno_::ErrNoSpace);
  }
  if (__builtin_sub_overflow(usage.TotalSz, size, &left) ||
      __builtin_sub_overflow(left, used, &left) || left < 0) {
    return Fail(errno_::ErrNoSpace);
  }
  return {};
}

Result<> AppFiles::CheckSpace(const std::string& path) {
  auto facts = md5sumAndsize(path, false);
  if (!facts) return Fail(facts.error());
  std::int64_t max = 0;
  {
    std::shared_lock lock(session::SessionLock());
    max = deps_.sess->FileSzMax;
  }
  // Checked before the server is asked, so a bad size costs no request. Empty files are refused,
  // and a size equal to the limit is allowed.
  if (facts->size == 0 || facts->size > max) return Fail(errno_::ErrFileSizeIllegal);
  auto token = deps_.sess->Token();
  if (!token) return Fail(token.error());
  auto data = client::HTTPCall("GET", client::TernCloudServerAPI() + "/user/space/usage",
                               net::StrMap{{"token", *token}});
  if (!data) {
    LOG_ERROR("get space error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto usage = DecodeUserSpaceUsage(*data);
  if (!usage) {
    LOG_ERROR("get space unmarshal error:[{}]", usage.error().Text());
    return Fail(usage.error());
  }
  return SpaceFits(*usage, facts->size);
}

// Gets a signed URL for one program, key and method. The digest is given for "put" and left empty
// for "get". Any storage type but kUssOSS is refused here, because the callers pass the URL
// straight to oss::Client.
Result<ACLResponse> AppFiles::Grant(const std::string& token, const std::string& bin_path,
                                    const std::string& key, const std::string& method,
                                    const std::string& md5) {
  auto data = client::HTTPCall(
      "GET", client::TernCloudServerAPI() + "/app/acl", net::StrMap{{"token", token}},
      net::AnyMap{{"bin_path", bin_path}, {"key", key}, {"method", method}, {"md5", md5}});
  if (!data) {
    LOG_ERROR("get acl call error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto acl = DecodeACLResponse(*data);
  if (!acl) return Fail(acl.error());
  if (acl->Uss != kUssOSS) return Fail(fmt::format("not supported storage type:[{}]", acl->Uss));
  return acl;
}

Result<> AppFiles::DoUpload(const std::string& bin_path, const std::string& path) {
  // Comes first so that an expired session costs neither hashing the file nor a request.
  if (deps_.sess->IsExpired()) return Fail(errno_::ErrLoginExpired);
  auto facts = md5sumAndsize(path, true);
  if (!facts) {
    LOG_ERROR("md5sumAndsize error:[{}]", facts.error().Text());
    return Fail(facts.error());
  }
  auto token = deps_.sess->Token();
  if (!token) return Fail(token.error());
  auto acl = Grant(*token, bin_path, path, "put", facts->md5);
  if (!acl) {
    LOG_ERROR("upload get acl error:[{}]", acl.error().Text());
    return Fail(acl.error());
  }
  auto client = oss::Client::New(acl->ACL.SignURL);
  if (!client) {
    LOG_ERROR("oss create empty client error:[{}]", client.error().Text());
    return Fail(errno_::ErrOssOpt);
  }
  // Sends the base64 form of the 16 raw bytes, 24 characters long. Encoding the 32 hexadecimal
  // digits instead would give 44 characters and a different value.
  auto put = client->PutObjectFromFile(path, Base64Encode(HexBytes(facts->md5)));
  if (!put) {
    LOG_ERROR("alioss put object error:[{}]", put.error().error.Text());
    return Fail(put.error().kind == oss::TransferError::Kind::kLocalMissing ? errno_::ErrNoSuchFile
                                                                            : errno_::ErrOssOpt);
  }
  return {};
}

Result<nlohmann::json> AppFiles::NoteMetaData(const std::string& bin_path,
                                              const std::string& path) {
  auto token = deps_.sess->Token();
  if (!token) return Fail(token.error());
  auto data = client::HTTPCall("PUT", client::TernCloudServerAPI() + "/app/meta",
                               net::StrMap{{"token", *token}}, std::nullopt,
                               net::AnyMap{{"bin_path", bin_path}, {"key", path}});
  if (!data) {
    LOG_ERROR("get meta error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  // Decoded like any answer object (numbers as doubles), as it is passed on.
  auto doc = net::DecodeJSON(*data);
  // An object or null passes, anything else is refused with an error in the wording of Go's JSON
  // decoder.
  if (doc && !doc->is_object() && !doc->is_null()) {
    doc = Fail(Error("json: cannot unmarshal " + std::string(json::KindName(*doc)) +
                     " into Go value of type map[string]interface {}"));
  }
  if (!doc) {
    LOG_ERROR("get meta unmarshal error:[{}]", doc.error().Text());
    return Fail(doc.error());
  }
  return doc;
}

// Returns the path of the staged file, which stays in the cache until it is moved. The grant and
// the metadata are fetched before anything is created, so a failure there leaves no file behind.
Result<std::string> AppFiles::DoDownload(const std::string& bin_path, const std::string& key) {
  if (deps_.sess->IsExpired()) return Fail(errno_::ErrLoginExpired);
  auto token = deps_.sess->Token();
  if (!token) return Fail(token.error());
  auto acl = Grant(*token, bin_path, key, "get", "");
  if (!acl) {
    LOG_ERROR("download get acl error:[{}]", acl.error().Text());
    return Fail(acl.error());
  }
  auto client = oss::Client::New(acl->ACL.SignURL);
  if (!client) {
    LOG_ERROR("oss create empty client error:[{}]", client.error().Text());
    return Fail(errno_::ErrOssOpt);
  }
  // The size the file's metadata gives bounds what is written.
  auto meta = GetMetaData(bin_path, key);
  if (!meta) return Fail(meta.error());
  std::string open_id;
  {
    std::shared_lock lock(session::SessionLock());
    open_id = deps_.sess->OpenID;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string tmp = genTempPath(deps_.cache_dir(), open_id, bin_path, key, ns);
  // Staged in this user's private directories, held open: no other user
  // can read the file, put a link in its way or swap it before it moves.
  auto dir = OpenPrivateDir(deps_.cache_dir(), {open_id, StageDirName(bin_path)});
  if (!dir) {
    LOG_ERROR("download cache refused: {}", dir.error().Text());
    return Fail(errno_::ErrFileOpt);
  }
  // Only the file name is used with the open directory. The full path tmp serves for messages and
  // as the result.
  const std::string name = LastElement(tmp);
  UniqueFd file(
      ::openat(dir->Get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    LOG_ERROR("create {}: {}", tmp, std::strerror(errno));
    return Fail(errno_::ErrFileOpt);
  }
  auto got = client->GetObjectToFd(file.Get(), meta->Size >= 0 ? meta->Size : -1, tmp);
  // A failed close can mean lost data, so it is turned into a transfer error and takes the same
  // clean-up path. After a failed transfer the descriptor is closed by its owner, file.
  if (got && ::close(file.Release()) != 0) {
    got = tl::unexpected(
        oss::TransferError{.kind = oss::TransferError::Kind::kOther,
                           .status = 0,
                           .error = Error("close " + tmp + ": " + std::strerror(errno))});
  }
  if (!got) ::unlinkat(dir->Get(), name.c_str(), 0);
  if (!got) {
    const auto& e = got.error();
    LOG_ERROR("ali get object error:[{}]", e.error.Text());
    using Kind = oss::TransferError::Kind;
    // Each case has to return: leaving the switch would reach the final return and hand out a path
    // whose file has just been removed.
    switch (e.kind) {
      case Kind::kService:
        if (e.status == 404) return Fail(errno_::ErrRecordNotExist);
        return Fail(e.error);
      case Kind::kLocalMissing:
        LOG_ERROR("get object error:[{}]", e.error.Text());
        return Fail(errno_::ErrNoSuchFile);
      case Kind::kCheck:
        return Fail(errno_::ErrMetadataCheck);
      case Kind::kOther:
        LOG_ERROR("get object error:[{}]", e.error.Text());
        return Fail(e.error);
    }
  }
  return tmp;
}

// Reports no error: the result is target if the file was moved and tmp if it stays staged, so the
// caller learns from the path where the file is.
std::string AppFiles::CheckMetadata(const std::string& tmp, const std::string& target) {
  if (target.empty() || !CheckWriteFile(target)) return tmp;
  // The file leaves its private directory, opened again with its checks,
  // by name relative to it.
  const std::string cache = deps_.cache_dir();
  std::vector<std::string> parts;
  if (tmp.starts_with(cache + "/")) parts = Split(tmp.substr(cache.size() + 1), "/");
  // The three parts are the open id, the stage directory and the file name, as genTempPath builds
  // them. A path of any other shape goes to MoveFile.
  if (parts.size() == 3) {
    auto dir = OpenPrivateDir(cache, {parts[0], parts[1]});
    if (!dir) {
      LOG_ERROR("download cache refused: {}", dir.error().Text());
      return tmp;
    }
    std::string dest = target;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      dest = target + (target.ends_with('/') ? "" : "/") + parts[2];
    if (::renameat(dir->Get(), parts[2].c_str(), AT_FDCWD, dest.c_str()) == 0) return target;
    // Only a target on another file system goes on to MoveFile, whose own rename fails the same
    // way and leads to the copy.
    if (errno != EXDEV) {
      LOG_DEBUG("move file error:[rename {} {}: {}].", tmp, dest, std::strerror(errno));
      return tmp;
    }
  }
  if (auto moved = MoveFile(tmp, target); !moved) {
    LOG_DEBUG("move file error:[{}].", moved.error().Text());
    return tmp;
  }
  return target;
}

// Sends its arguments in the query, unlike NoteMetaData and DeleteMeta, which use the body. A 404
// arrives as empty data and so surfaces as a decoding error.
Result<MetaData> AppFiles::GetMetaData(const std::string& bin_path, const std::string& key) {
  auto token = deps_.sess->Token();
  if (!token) return Fail(token.error());
  auto data = client::HTTPCall("GET", client::TernCloudServerAPI() + "/app/meta",
                               net::StrMap{{"token", *token}},
                               net::AnyMap{{"key", key}, {"bin_path", bin_path}});
  if (!data) {
    LOG_ERROR("get meta error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto meta = DecodeMetaData(*data);
  if (!meta) {
    LOG_ERROR("get meta type convert error:[{}]", meta.error().Text());
    return Fail(meta.error());
  }
  return meta;
}

Result<std::string> AppFiles::DeleteMeta(const std::string& bin_path, const std::string& key) {
  auto token = deps_.sess->Token();
  if (!token) return Fail(token.error());
  auto data = client::HTTPCall("DELETE", client::TernCloudServerAPI() + "/app/meta",
                               net::StrMap{{"token", *token}}, std::nullopt,
                               net::AnyMap{{"bin_path", bin_path}, {"key", key}});
  if (!data) {
    LOG_ERROR("delete meta error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto doc = json::Parse(*data);
  // The answer must be a JSON string. Null is refused here, although NoteMetaData accepts it.
  if (doc && !doc->is_string()) {
    doc = Fail(Error("json: cannot unmarshal " + std::string(json::KindName(*doc)) +
                     " into Go value of type string"));
  }
  if (!doc) {
    LOG_ERROR("delete metas resp data unmarshal error:[{}]", doc.error().Text());
    return Fail(doc.error());
  }
  std::string answer = doc->get<std::string>();
  LOG_DEBUG("key:[{}], get key:[{}]", key, answer);
  return answer;
}

Result<> AppFiles::Empty() {
  auto token = deps_.sess->Token();
  if (!token) {
    LOG_ERROR("get token fail err={}", token.error().Text());
    return Fail(token.error());
  }
  // Built from the bare server address, because this endpoint lies under /api/v1 while
  // TernCloudServerAPI() ends in /api/v0.
  const std::string uri = config::Get()->TernCloudServerAddr + "/api/v1/yun/empty";
  auto data = client::HTTPCall("DELETE", uri, net::StrMap{{"token", *token}});
  if (!data) {
    LOG_ERROR("get acl call error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  // The answer's data is only logged, so a 404, which arrives as empty data, counts as success.
  LOG_DEBUG("uri={},result={}", uri, *data);
  return {};
}

}  // namespace orrery::cloud
