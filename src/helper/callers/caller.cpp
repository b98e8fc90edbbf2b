#include "callers/caller.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/log.h"
#include "bus/identity.h"
#include "net/errno.h"

namespace orrery::helper::callers {

namespace {

// The mount namespace of the process behind /proc/<pid> (device and inode
// of its ns/mnt link).
Result<std::pair<dev_t, ino_t>> MountNamespace(const std::string& proc) {
  struct stat st {};
  if (::stat((proc + "/ns/mnt").c_str(), &st) != 0)
    return Fail("stat " + proc + "/ns/mnt: " + std::strerror(errno));
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

Result<std::string> CallerExecutable(const bus::ConnPtr& conn, const std::string& sender) {
  auto pid = bus::GetConnPID(conn, sender);
  if (!pid) {
    LOG_ERROR("CheckSender get pid error:[{}]", pid.error().Text());
    return tl::unexpected(pid.error());
  }
  // A descriptor of the process itself: whatever is read below belongs to
  // it if it still lives afterwards (a process ID can be reused, a process
  // descriptor cannot).
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0)));
  if (!pidfd) {
    Error e("pidfd_open " + std::to_string(*pid) + ": " + std::strerror(errno));
    LOG_ERROR("CheckSender open the process error:[{}]", e.Text());
    return Fail(std::move(e));
  }
  // Another process's /proc entry: never redirected for tests.
  const std::string proc = "/proc/" + std::to_string(*pid);
  const std::string link = proc + "/exe";
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
    Error e("readlink " + link + ": " + (n < 0 ? std::strerror(errno) : "name too long"));
    LOG_ERROR("CheckSender get exe path error:[{}]", e.Text());
    return Fail(std::move(e));
  }
  // The allowed paths name programs of the system's mount namespace, the
  // one the bus runs in (the helper's own may be a sandbox view of it): a
  // caller in another one may have any file there.
  auto bus_pid = bus::GetConnPID(conn, bus::kDBusName);
  if (!bus_pid) return tl::unexpected(bus_pid.error());
  auto theirs = MountNamespace(proc);
  auto system = MountNamespace("/proc/" + std::to_string(*bus_pid));
  if (!theirs || !system) return Fail(theirs ? system.error() : theirs.error());
  if (*theirs != *system) {
    LOG_WARN("caller {} runs in another mount namespace", sender);
    return Fail(errno_::ErrAccessForbidden);
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd.Get(), 0, nullptr, 0) != 0) {
    Error e("process " + std::to_string(*pid) + " ended during the check");
    LOG_ERROR("CheckSender error:[{}]", e.Text());
    return Fail(std::move(e));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<> CheckCaller(const bus::ConnPtr& conn, const std::string& sender,
                     std::span<const std::string_view> allowed) {
  auto exe = CallerExecutable(conn, sender);
  if (!exe) return tl::unexpected(exe.error());
  if (std::find(allowed.begin(), allowed.end(), *exe) != allowed.end()) return {};
  LOG_WARN("caller {} ({}) may not call this method", sender, *exe);
  return Fail(errno_::ErrAccessForbidden);
}

}  // namespace orrery::helper::callers
