// Pieces shared by the signed object-store drivers (UpYun, UCloud): what a
// driver asks the signing service to sign, the signer interface, the two
// shared errors and the upload writer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "net/http_call.h"

namespace orrery::storage::share {

// The object does not exist; the drivers' not-found test looks for it as
// the root cause.
inline const Error ErrNotFound{"Not Found"};
// The operation is not offered by the driver.
inline const Error ErrNotImplemented{"Not Implemented"};

struct AuthOptions {
  std::string Bucket = {};
  std::string Method = {};
  std::string Path = {};
  std::string ContentType = {};
  std::string ContentMD5 = {};
  std::string ListPrefix = {};
};

// Signs one request of a driver: the returned header set replaces the
// request's headers (Authorization, Date, and Content-Type / Content-MD5
// when given), so the request carries exactly the signed Date.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual Result<net::HeaderSet> Authorization(const AuthOptions& options) const = 0;
};

// The one result of an upload task: delivered once, taken once.
class UploadResult {
 public:
  // The upload task's last act. Later deliveries are ignored.
  void Deliver(Result<> result);
  // The result if it has been delivered, without waiting.
  std::optional<Result<>> TryTake();
  // Waits for the result.
  Result<> Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<>> result_;
  bool delivered_ = false;
};

// The two ends of an upload body: the writer writes into write_end, the
// upload request reads its body from read_end. A socket pair rather than a
// pipe, so that writing after the request gave up fails with EPIPE instead
// of raising SIGPIPE.
struct UploadPipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
Result<UploadPipe> NewUploadPipe();

// The writer a driver hands out for one object upload. Used by one thread;
// its only link to the upload task is the result.
class Writer {
 public:
  Writer(UniqueFd write_end, std::shared_ptr<UploadResult> result)
      : pipe_(std::move(write_end)), result_(std::move(result)) {}

  // Writes all bytes into the body; waits while the request has not
  // consumed them. Once the upload has failed, returns that failure with a
  // count of 0 and writes nothing.
  Result<std::size_t> Write(std::string_view bytes);
  // Ends the body and returns the upload's result (waiting for it).
  Result<> Close();

 private:
  UniqueFd pipe_;
  std::shared_ptr<UploadResult> result_;
  std::optional<Error> err_;
  bool received_ = false;
};

}  // namespace orrery::storage::share
