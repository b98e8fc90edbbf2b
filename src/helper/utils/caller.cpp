/*
 * Resolves a bus sender to a process id, reads that process's executable link under /proc, and
 * admits the caller only if the resulting path is in the given list.
 */
#include "utils/caller.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "bus/identity.h"
#include "net/errno.h"

namespace orrery::helper::utils {

Result<std::string> CallerExecutable(const bus::ConnPtr& conn, const std::string& sender) {
  auto pid = bus::GetConnPID(conn, sender);
  if (!pid) {
    LOG_ERROR("CheckSender get pid error:[{}]", pid.error().Text());
    return tl::unexpected(pid.error());
  }
  // Another process's /proc entry: never redirected for tests.
  const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
  char buf[PATH_MAX + 1];
  // readlink adds no terminator and cuts long targets silently, so a completely filled buffer
  // counts as too long. With a PATH_MAX of 4096, 4096 bytes pass and 4097 are refused.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
    Error e("readlink " + link + ": " + (n < 0 ? std::strerror(errno) : "name too long"));
    LOG_ERROR("CheckSender get exe path error:[{}]", e.Text());
    return Fail(std::move(e));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<> CheckCaller(const bus::ConnPtr& conn, const std::string& sender,
                     std::span<const std::string_view> allowed) {
  auto exe = CallerExecutable(conn, sender);
  if (!exe) return tl::unexpected(exe.error());
  // An empty list admits nobody.
  if (std::find(allowed.begin(), allowed.end(), *exe) != allowed.end()) return {};
  LOG_WARN("caller {} ({}) may not call this method", sender, *exe);
  return Fail(errno_::ErrAccessForbidden);
}

}  // namespace orrery::helper::utils
