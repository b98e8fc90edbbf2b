#include "sync/storage/share/share.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orrery::storage::share {

void UploadResult::Deliver(Result<> result) {
  {
    std::lock_guard lock(mu_);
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

}  // namespace orrery::storage::share
