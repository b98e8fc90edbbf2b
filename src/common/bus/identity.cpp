/*
 * Resolves a bus caller to a process, user or executable, and decides whether that caller may go
 * on. RequireExecutable relies on GetDbusSender, which gets the PID through GetConnPID and then
 * reads /proc; RequireNameOwner compares unique names and needs no process lookup. Nothing is
 * cached, so each check asks the bus driver again.
 */
#include "bus/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "net/errno.h"

namespace orrery::bus {

Result<std::uint32_t> GetConnPID(const ConnPtr& conn, const std::string& sender) {
  if (!conn) return Fail("input param error");
  auto reply = conn->Call(kDBusName, kDBusPath, kDBusInterface, "GetConnectionUnixProcessID",
                          {Value(sender)});
  if (!reply) return tl::unexpected(reply.error());
  auto pid = ReadArgs<std::uint32_t>(*reply);
  if (!pid) return tl::unexpected(pid.error());
  return std::get<0>(*pid);
}

Result<std::uint32_t> GetConnUID(const ConnPtr& conn, const std::string& sender) {
  if (!conn) return Fail("input param error");
  auto reply =
      conn->Call(kDBusName, kDBusPath, kDBusInterface, "GetConnectionUnixUser", {Value(sender)});
  if (!reply) return tl::unexpected(reply.error());
  auto uid = ReadArgs<std::uint32_t>(*reply);
  if (!uid) return tl::unexpected(uid.error());
  return std::get<0>(*uid);
}

Result<std::string> GetDbusSender(const std::string& sender, const ConnPtr& conn) {
  if (!conn) {
    LOG_ERROR("CheckSender input param error.");
    return Fail("input param error");
  }
  auto pid = GetConnPID(conn, sender);
  if (!pid) {
    LOG_ERROR("CheckSender get pid error:[{}]", pid.error().Text());
    return tl::unexpected(pid.error());
  }
  // Another process's /proc entry: never redirected for tests.
  const std::string dir = "/proc/" + std::to_string(*pid);
  // A missing /proc entry is reported as an error, unlike an unreadable exe link below, which
  // succeeds with an empty path.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    Error err("stat " + dir + ": " + std::strerror(errno));
    LOG_ERROR("CheckSender get exe path error:[{}]", err.Text());
    return Fail(std::move(err));
  }
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation. A result that fills all 4096
  // bytes may have been cut short, so it counts as unreadable.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

Result<> RequireExecutable(const ConnPtr& conn, const std::string& sender,
                           std::initializer_list<std::string_view> allowed) {
  auto path = GetDbusSender(sender, conn);
  if (!path) return tl::unexpected(path.error());
  // The explicit empty test keeps an unresolved path out even if the allowed list held an empty
  // string.
  if (!path->empty() && std::find(allowed.begin(), allowed.end(), *path) != allowed.end())
    return {};
  return Fail(errno_::ErrAccessForbidden);
}

Result<> RequireNameOwner(const ConnPtr& conn, const std::string& sender, const std::string& name) {
  // Stays empty when there is no connection, the call fails or the reply has another signature, so
  // these cases share the refusal below.
  std::string owner;
  if (conn) {
    auto reply = conn->Call(kDBusName, kDBusPath, kDBusInterface, "GetNameOwner", {Value(name)});
    if (reply) {
      if (auto args = ReadArgs<std::string>(*reply)) owner = std::get<0>(*args);
    }
  }
  // Without the empty test, an empty sender would equal an owner that was never found.
  if (owner.empty() || owner != sender) return Fail(errno_::ErrAccessForbidden);
  return {};
}

}  // namespace orrery::bus
