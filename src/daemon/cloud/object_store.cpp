/*
 * Moves one object between a signed URL and a local file, streaming in both directions so that its
 * size does not matter for memory. Client::New admits only http and https URLs. Downloads to a
 * path open the file and leave transfer and checks to GetObjectToFd; uploads read from an open
 * regular file. Transfers share one HttpClient, and a TransferError's kind tells a missing local
 * file, a refusing store and a failed content check apart.
 */
#include "cloud/object_store.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/mask.h"
#include "net/http_client.h"

namespace orrery::cloud::oss {
namespace {

// Transfers have no overall limit (files may be large); the low-speed floor
// ends a stalled one.
net::HttpClient& TransferClient() {
  // Never destroyed: a transfer may still run on a worker at process exit.
  static auto* client = new net::HttpClient;
  return *client;
}

net::HttpRequest BaseRequest(const std::string& method, const std::string& url,
                             const Limits& limits) {
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  // The signature belongs to the URL as it was issued; rewriting its escapes could make the store
  // refuse it.
  req.url_as_is = true;
  req.low_speed = {limits.low_speed_bytes, limits.low_speed_period};
  return req;
}

TransferError Failure(TransferError::Kind kind, std::string text, long status = 0) {
  return TransferError{kind, status, Error(std::move(text))};
}

// Only ENOENT becomes kLocalMissing, so callers can tell a vanished file from, say, a full disk,
// which is kOther.
TransferError SysFailure(const std::string& what, const std::string& path, int err) {
  return Failure(err == ENOENT ? TransferError::Kind::kLocalMissing : TransferError::Kind::kOther,
                 fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

TransferError ServiceFailure(const std::string& method, long status) {
  return Failure(TransferError::Kind::kService,
                 fmt::format("object store answered {} with status {}", method, status), status);
}

// write() may take less than it was given: of 10 bytes it may take 4, and the loop goes on with
// the other 6. err is set only on failure, so the caller's 0 means no write error.
bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Removes the file on every path but the one that keeps it.
struct RemoveUnlessKept {
  const std::string& path;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (!keep) ::unlink(path.c_str());
  }
};

}  // namespace

Result<Client> Client::New(const std::string& sign_url, Limits limits) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail("cannot parse the object URL");
  if (curl_url_set(u.get(), CURLUPART_URL, sign_url.c_str(), 0) != CURLUE_OK)
    return Fail("invalid object URL " + MaskUrl(sign_url));
  char* scheme = nullptr;
  std::string s;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    // The string belongs to libcurl, so it is copied and then released with curl_free.
    s = scheme;
    curl_free(scheme);
  }
  // libcurl also parses schemes such as ftp and file, so a successful parse does not yet mean an
  // HTTP URL.
  if (s != "http" && s != "https") return Fail("unsupported object URL scheme \"" + s + "\"");
  return Client(sign_url, limits);
}

TransferResult<> Client::GetObjectToFile(const std::string& path) const {
  // Opened for reading too, because the MD5 check reads the content back through this descriptor.
  // O_TRUNC drops earlier content at once, and a failed download then removes the file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return tl::unexpected(SysFailure("open", path, errno));
  RemoveUnlessKept cleanup{path};
  if (auto r = GetObjectToFd(fd.Get(), -1, path); !r) return r;
  // Closed by hand because close() can report a late write error. Release() gives up ownership
  // first, so the descriptor is not closed twice.
  if (::close(fd.Release()) != 0) return tl::unexpected(SysFailure("close", path, errno));
  cleanup.keep = true;
  return {};
}

// The descriptor stays the caller's and is not closed here. A negative max_bytes means no limit,
// and what only names the target in error texts.
TransferResult<> Client::GetObjectToFd(int fd, std::int64_t max_bytes,
                                       const std::string& what) const {
  std::int64_t written = 0;
  int write_err = 0;
  bool too_large = false;
  net::HttpRequest req = BaseRequest("GET", url_, limits_);
  req.body_sink = [&](std::string_view data) {
    // Tested before writing, and by subtraction so the sum cannot overflow: with a limit of 100
    // and 90 written, a piece of 11 exceeds the 10 left and none of it is written.
    if (max_bytes >= 0 && static_cast<std::int64_t>(data.size()) > max_bytes - written) {
      too_large = true;
      return false;
    }
    if (!WriteAll(fd, data, write_err)) return false;
    written += static_cast<std::int64_t>(data.size());
    return true;
  };
  auto resp = TransferClient().Do(req);
  // Comes before the look at resp, because the sink's refusal also ends the transfer and would
  // otherwise be reported as a transport failure.
  if (too_large) {
    return tl::unexpected(Failure(TransferError::Kind::kCheck,
                                  fmt::format("download larger than {} bytes", max_bytes)));
  }
  if (!resp) return tl::unexpected(Failure(TransferError::Kind::kOther, resp.error().Text()));
  if (resp->status < 200 || resp->status > 299)
    return tl::unexpected(ServiceFailure("GET", resp->status));
  if (write_err != 0) return tl::unexpected(SysFailure("write", what, write_err));
  if (resp->read_error) {
    return tl::unexpected(
        Failure(TransferError::Kind::kCheck, "download incomplete: " + resp->read_error->Text()));
  }
  if (const std::string announced = resp->Header("Content-Length"); !announced.empty()) {
    // With 1000 announced and 900 written the download fails here, even if the transport reported
    // no error.
    if (announced != std::to_string(written)) {
      return tl::unexpected(
          Failure(TransferError::Kind::kCheck,
                  fmt::format("download incomplete: {} of {} bytes", written, announced)));
    }
  }
  if (::fsync(fd) != 0) return tl::unexpected(SysFailure("sync", what, errno));

  if (const std::string want = resp->Header("Content-MD5"); !want.empty()) {
    // Through the descriptor: the bytes checked are the bytes written.
    auto digest = MD5FdHex(fd, what);
    if (!digest) return tl::unexpected(Failure(TransferError::Kind::kOther, digest.error().Text()));
    auto raw = Base64Decode(want);
    // Content-MD5 is base64 of the raw digest while MD5FdHex gives hex, so the header is decoded
    // and rewritten as hex before comparing.
    if (!raw || HexEncode(*raw) != *digest) {
      return tl::unexpected(Failure(TransferError::Kind::kCheck,
                                    "downloaded content does not match its Content-MD5"));
    }
  }
  return {};
}

TransferResult<> Client::PutObjectFromFile(const std::string& path,
                                           const std::string& content_md5) const {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(SysFailure("open", path, errno));
  struct stat st {};
  // Type and size come from the open descriptor, so replacing the file at path meanwhile does not
  // change what is sent.
  if (::fstat(fd.Get(), &st) != 0) return tl::unexpected(SysFailure("stat", path, errno));
  // The size of a pipe or device says nothing about its content, so no length could be announced
  // for it.
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(Failure(TransferError::Kind::kOther, path + " is not a regular file"));
  }

  // The announced length is sent exactly: a file that shrinks meanwhile
  // fails the transfer, one that grows is cut at the announced length (and
  // the store refuses it by its Content-MD5).
  std::int64_t left = st.st_size;
  int read_err = 0;
  net::HttpRequest req = BaseRequest("PUT", url_, limits_);
  req.headers = {{"Content-MD5", content_md5}};
  req.body_source_length = st.st_size;
  req.body_source = [&](char* buf, std::size_t cap) -> std::ptrdiff_t {
    if (left <= 0) return 0;
    // With 10 bytes left and a larger buffer only 10 are read, which is what cuts a growing file
    // at the announced length.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, cap));
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_err = errno;
        return -1;
      }
      if (n == 0) {
        // An early end of file sets no errno, so EIO stands in to make the check after the
        // transfer see a failure.
        read_err = EIO;
        return -1;  // shorter than announced
      }
      left -= n;
      return n;
    }
  };
  auto resp = TransferClient().Do(req);
  // Checked first, because a failed read also ends the transfer and resp would hide the local
  // cause.
  if (read_err != 0) return tl::unexpected(SysFailure("read", path, read_err));
  if (!resp) return tl::unexpected(Failure(TransferError::Kind::kOther, resp.error().Text()));
  if (resp->status < 200 || resp->status > 299)
    return tl::unexpected(ServiceFailure("PUT", resp->status));
  return {};
}

}  // namespace orrery::cloud::oss
