// Transfers of application files to and from the object store, through the
// pre-signed URLs the cloud server grants (one URL per object and
// operation). A small layer over the project's HTTP client:
//   - the URL is used exactly as granted (the signature covers it);
//   - no retries: a failed transfer is reported, the caller decides;
//   - connecting may take at most 5 seconds; a transfer that moves fewer
//     than 1 KiB per second for 30 seconds on end is abandoned; there is no
//     limit on the whole transfer, which may be large;
//   - an upload sends the file with its length and exactly one header of its
//     own, Content-MD5 (standard Base64 of the 16 raw digest bytes); it sends
//     no Content-Type, because the store checks the request against what the
//     grant signed and the grant signs none;
//   - a download writes the body to the named file and checks it before
//     reporting success: a body shorter than announced, or one whose MD5
//     differs from the answer's Content-MD5, is a failure. After any failed
//     download the file is removed; nothing else is ever written.
#pragma once

#include <chrono>
#include <string>

#include <tl/expected.hpp>

#include "base/error.h"

namespace orrery::cloud::oss {

inline constexpr long kLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kLowSpeedPeriod{30};

// A transfer moving fewer than low_speed_bytes per second for
// low_speed_period on end is abandoned.
struct Limits {
  long low_speed_bytes = kLowSpeedBytes;
  std::chrono::seconds low_speed_period = kLowSpeedPeriod;
};

// Why a transfer failed.
struct TransferError {
  enum class Kind {
    kService,       // the store answered with a status other than 2xx (status holds it)
    kLocalMissing,  // the local file (upload) or its directory (download) does not exist
    kCheck,         // the downloaded body failed its length or Content-MD5 check
    kOther,         // transport, local I/O and everything else
  };
  Kind kind = Kind::kOther;
  long status = 0;
  Error error;
};

template <class T = void>
using TransferResult = tl::expected<T, TransferError>;

class Client {
 public:
  // A client for one granted URL; fails when the URL is not an absolute
  // http or https URL.
  static Result<Client> New(const std::string& sign_url, Limits limits = {});

  // GET of the object into path (created or truncated, mode 0666 before the
  // umask).
  TransferResult<> GetObjectToFile(const std::string& path) const;
  // GET of the object into the open file fd (open for reading and writing;
  // written from its offset,
  // flushed, checked against the answer's Content-MD5 through fd); a body
  // of more than max_bytes (when not negative) fails without writing the
  // rest. what names the file in errors. The caller removes a failed file.
  TransferResult<> GetObjectToFd(int fd, std::int64_t max_bytes, const std::string& what) const;

  // PUT of the file at path with Content-MD5: content_md5.
  TransferResult<> PutObjectFromFile(const std::string& path, const std::string& content_md5) const;

  const std::string& url() const { return url_; }

 private:
  Client(std::string url, Limits limits) : url_(std::move(url)), limits_(limits) {}
  std::string url_;
  Limits limits_;
};

}  // namespace orrery::cloud::oss
