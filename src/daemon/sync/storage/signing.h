// The signing contract and the upload pipe of the signed object-store
// drivers (UpYun, UCloud): what a driver asks the signing service to sign,
// the signer interface, the two shared errors, the upload writer and the
// drivers' transport.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "net/http_call.h"
#include "net/http_client.h"
#include "sync/storage/context.h"

namespace orrery::storage::signing {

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

// ---- what the signed drivers offer beside the blob-storage operations ----

// Attributes of one object. Metadata is what the store keeps beside the
// object (UpYun only).
struct Attributes {
  std::string ContentType;
  std::map<std::string, std::string> Metadata;
  std::chrono::system_clock::time_point ModTime;
  std::int64_t Size = 0;
};

// Paged listing. How a PageSize of 0 or above kMaxPageSize is read is the
// driver's own rule.
inline constexpr int kMaxPageSize = 1000;
struct ListOptions {
  std::string Prefix = {};
  int PageSize = kMaxPageSize;
  std::string PageToken = {};  // empty: the first page
};
struct ListedObject {
  std::string Key;
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
};
struct ListPageResult {
  std::vector<ListedObject> Objects;
  std::string NextPageToken;  // empty on the last page
};

struct WriterOptions {
  std::string ContentMD5 = {};  // 16 raw bytes, or empty
  std::map<std::string, std::string> Metadata = {};
};

// A read object: its bytes (read whole by the driver, within the blob
// layer's object cap) and its attributes.
class Reader {
 public:
  Reader(std::string body, std::string content_type, std::chrono::system_clock::time_point mod_time,
         std::int64_t size)
      : body_(std::move(body)),
        content_type_(std::move(content_type)),
        mod_time_(mod_time),
        size_(size) {}

  // Up to n bytes into buf; 0 at the end.
  std::size_t Read(char* buf, std::size_t n);
  // The rest of the bytes.
  std::string ReadAll();
  void Close() {
    body_.clear();
    pos_ = 0;
  }

  const std::string& ContentType() const { return content_type_; }
  std::chrono::system_clock::time_point ModTime() const { return mod_time_; }
  std::int64_t Size() const { return size_; }

 private:
  std::string body_;
  std::size_t pos_ = 0;
  std::string content_type_;
  std::chrono::system_clock::time_point mod_time_;
  std::int64_t size_ = 0;
};

// ---- the transport of the signed drivers ----

// Percent-encodes each segment of an object name ("/" kept): the text a
// driver both sends and signs.
std::string EscapePath(std::string_view name);

// Sends req on the object stores' shared client, limited to what is left of
// ctx (at most blob::kRequestCap). A request that fails because ctx ran out
// has the root cause ErrDeadlineExceeded. The answer body is read whatever
// the status.
Result<net::HttpResponse> Send(const Context& ctx, net::HttpRequest req);

// Starts the one upload task of a writer: req is sent with its body read
// from the returned writer, under ctx; a transport failure is delivered
// wrapped as "Http", otherwise check(answer).
Result<std::unique_ptr<Writer>> StartUpload(
    const Context& ctx, net::HttpRequest req,
    std::function<Result<>(const net::HttpResponse&)> check);

}  // namespace orrery::storage::signing
