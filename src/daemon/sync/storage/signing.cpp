/*
 * Streams an upload from a driver's thread into an HTTP request that runs as a separate task.
 * StartUpload opens a socket pair, gives one end to a Writer and lets the task read the request
 * body from the other. Bytes travel through the sockets, while the outcome comes back through a
 * shared UploadResult. A writer must be closed to finish an upload: that ends the body, and only
 * then can the request complete and its result arrive. Send covers plain requests under the same
 * time limit.
 */
#include "sync/storage/signing.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/gojson.h"
#include "base/text.h"
#include "runtime/workers.h"
#include "sync/storage/blob.h"
#include "sync/storage/s3.h"

namespace orrery::storage::signing {

void UploadResult::Deliver(Result<> result) {
  {
    std::lock_guard lock(mu_);
    // The first delivery wins, even after its result was taken: delivered_ stays true when result_
    // is emptied again.
    if (delivered_) return;
    delivered_ = true;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

std::optional<Result<>> UploadResult::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(result_, std::nullopt);
}

// Empties result_ again, so a second Take would wait for ever; Writer keeps received_ to ask only
// once.
Result<> UploadResult::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value(); });
  Result<> r = std::move(*result_);
  result_.reset();
  return r;
}

Result<UploadPipe> NewUploadPipe() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return Fail(fmt::format("upload pipe: {}", std::strerror(errno)));
  UploadPipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // One direction only.
  ::shutdown(p.read_end.Get(), SHUT_WR);
  ::shutdown(p.write_end.Get(), SHUT_RD);
  return p;
}

Result<std::size_t> Writer::Write(std::string_view bytes) {
  // Looks without blocking for an early end of the upload, so a known failure is reported instead
  // of a bare socket error.
  if (!received_) {
    if (auto r = result_->TryTake()) {
      received_ = true;
      if (!*r) err_ = r->error();
    }
  }
  if (err_) return Fail(*err_);
  if (!pipe_) return Fail("write on a closed upload");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Blocks while the socket buffer is full. If the task drops its end meanwhile, this fails with
    // EPIPE, which is not kept in err_: the next Write or Close can still report the upload's own
    // error.
    const ssize_t n = ::send(pipe_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write upload body: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<> Writer::Close() {
  if (pipe_) {
    // Closing must come before the wait below, since the task sees the end of the body only then.
    // Release gives up ownership first, so the descriptor is not closed a second time by the
    // destructor.
    if (::close(pipe_.Release()) != 0 && errno != EINTR)
      return Fail(fmt::format("close upload body: {}", std::strerror(errno)));
  }
  if (!received_) {
    received_ = true;
    if (auto r = result_->Take(); !r) err_ = r.error();
  }
  if (err_) return Fail(*err_);
  return {};
}

std::size_t Reader::Read(char* buf, std::size_t n) {
  const std::size_t count = std::min(n, body_.size() - pos_);
  std::memcpy(buf, body_.data() + pos_, count);
  pos_ += count;
  return count;
}

std::string Reader::ReadAll() {
  std::string rest = body_.substr(pos_);
  pos_ = body_.size();
  return rest;
}

std::string EscapePath(std::string_view name) { return PercentEncode(name, true); }

Result<net::HttpResponse> Send(const Context& ctx, net::HttpRequest req) {
  auto limit = ctx.RequestLimit(blob::kRequestCap);
  if (!limit) return Fail(limit.error());
  req.timeout = *limit;
  req.body_for_any_status = true;
  if (req.max_body == 0) req.max_body = blob::kMaxAnswerBytes;
  auto r = ObjectStoreClient().Do(req);
  if (!r && ctx.Expired()) return Fail(Error::Wrap(r.error().Text(), ErrDeadlineExceeded));
  return r;
}

Result<std::unique_ptr<Writer>> StartUpload(
    const Context& ctx, net::HttpRequest req,
    std::function<Result<>(const net::HttpResponse&)> check) {
  auto limit = ctx.RequestLimit(blob::kRequestCap);
  if (!limit) return Fail(limit.error());
  auto pipe = NewUploadPipe();
  if (!pipe) return Fail(pipe.error());
  auto result = std::make_shared<UploadResult>();
  // Shared with the task, which keeps the descriptor open while body_source uses its bare number.
  auto read_end = std::make_shared<UniqueFd>(std::move(pipe->read_end));
  req.timeout = *limit;
  req.body_for_any_status = true;
  req.max_body = blob::kMaxAnswerBytes;
  req.body_source = [fd = read_end->Get()](char* buf, std::size_t n) -> std::ptrdiff_t {
    for (;;) {
      const ssize_t got = ::recv(fd, buf, n, 0);
      if (got >= 0) return got;
      if (errno != EINTR) return -1;
    }
  };
  runtime::Go("storage upload", [req = std::move(req), read_end, result, check = std::move(check),
                                 deadline = ctx]() mutable {
    // Delivered however the task ends (a later delivery is ignored), so
    // the writer never waits for ever.
    struct Last {
      std::shared_ptr<UploadResult> result;
      ~Last() { result->Deliver(Fail("upload task ended without a result")); }
    } last{result};
    auto r = ObjectStoreClient().Do(req);
    // Whatever happened, the writer must not wait on a body nobody reads.
    read_end->Reset();
    if (!r) {
      Error e = r.error();
      if (deadline.Expired()) e = Error::Wrap(e.Text(), ErrDeadlineExceeded);
      result->Deliver(Fail(Error::Wrap("Http", e)));
      return;
    }
    // An answer of whatever status reaches check, which alone decides whether the upload
    // succeeded.
    result->Deliver(check(*r));
  });
  return std::make_unique<Writer>(std::move(pipe->write_end), std::move(result));
}

}  // namespace orrery::storage::signing
