/*
 * Guards against a second daemon of the same user with an fcntl write lock on a file. Lock opens
 * the file and keeps its descriptor, Release undoes both and removes the file, and the destructor
 * only closes the descriptor.
 */
#include "app/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace orrery::daemon {

std::string LockName() { return fmt::format("orrery-orreryid-daemon-{}", ::getuid()); }

InstanceLock::InstanceLock(std::string name) : name_(std::move(name)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string InstanceLock::Path() const {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  return dir + "/" + name_ + ".lock";
}

Result<> InstanceLock::Lock() {
  int fd = ::open(Path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", Path(), std::strerror(errno)));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_pid = ::getpid();
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    // close may overwrite errno, so it is saved first; POSIX allows either EACCES or EAGAIN for a
    // lock held elsewhere.
    int err = errno;
    ::close(fd);
    if (err == EACCES || err == EAGAIN) return Fail(kAlreadyRunning);
    return Fail(fmt::format("lock {}: {}", Path(), std::strerror(err)));
  }
  // The descriptor must stay open, since closing any descriptor of this file in the process drops
  // the record lock.
  fd_ = fd;
  return {};
}

Result<> InstanceLock::Release() {
  if (fd_ < 0) return {};
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd_, F_SETLK, &fl) != 0) {
    return Fail(fmt::format("failed to unlock the lock file: {}", std::strerror(errno)));
  }
  int r = ::close(fd_);
  // Cleared even if close failed, so that the destructor does not close the same number again.
  fd_ = -1;
  if (r != 0) return Fail(fmt::format("failed to close the lock file: {}", std::strerror(errno)));
  if (::unlink(Path().c_str()) != 0) {
    return Fail(fmt::format("failed to remove the lock file: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace orrery::daemon
