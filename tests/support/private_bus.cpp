/*
 * Starts a dbus-daemon from a configuration template filled in for one test, and stops it again on
 * destruction. The socket, the finished configuration and the log lie in the object's own
 * temporary directory, so buses of several tests do not meet. Start() returns only after a
 * connection to the socket has been accepted.
 */
#include "private_bus.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "test_util.h"

namespace orrery::test {
namespace {

const std::string& SupportDir() {
  static const std::string dir = std::string(ORRERY_SOURCE_DIR) + "/tests/support/";
  return dir;
}

// One of the shared private-bus configurations (session_bus.conf,
// system_bus.conf) with its socket and extra text filled in.
std::string Config(const std::string& file, const std::string& socket, const std::string& extra) {
  std::string text = ReadFile(SupportDir() + file);
  // Replaces the first occurrence. A template without the placeholder throws here, rather than
  // leaving a daemon on the wrong socket or without its extra policy.
  auto fill = [&](const std::string& name, const std::string& value) {
    auto at = text.find(name);
    if (at == std::string::npos) throw std::runtime_error(file + " lacks " + name);
    text.replace(at, name.size(), value);
  };
  fill("{socket}", socket);
  fill("{extra}", extra);
  return text;
}

}  // namespace

std::string PrivateBus::HelperPolicyInclude() {
  return fmt::format("<include>{}/data/com.orrery.sync.Helper.conf</include>", ORRERY_SOURCE_DIR);
}

std::unique_ptr<PrivateBus> PrivateBus::Start(Kind kind, const std::string& extra_config) {
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  const std::string socket = bus->dir_.path() + "/bus";
  const std::string config = bus->dir_.Write(
      "bus.conf",
      kind == Kind::kSession
          ? Config("session_bus.conf", socket, extra_config)
          // Root's stand-ins for desktop peers own their names.
          : Config("system_bus.conf", socket,
                   "<include>" + SupportDir() + "test_peers.conf</include>\n  " + extra_config));
  Process::Options o;
  // --nofork keeps the daemon a direct child, so process_ can watch, signal and reap it.
  o.argv = {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"};
  o.output_file = bus->dir_.path() + "/dbus-daemon.log";
  bus->process_ = std::make_unique<Process>(std::move(o));
  // The socket file appears at bind(), a moment before listen(): ready means
  // a connection is accepted.
  auto accepts = [&socket] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  // An exit of the daemon also ends the wait, so a bad configuration fails at once and not after
  // ten seconds. The second Running() tells the two outcomes apart.
  if (!WaitUntil([&] { return accepts() || !bus->process_->Running(); },
                 std::chrono::seconds(10)) ||
      !bus->process_->Running()) {
    throw std::runtime_error("dbus-daemon did not start: " + bus->process_->Output());
  }
  bus->address_ = "unix:path=" + socket;
  return bus;
}

PrivateBus::~PrivateBus() {
  // Null when Start() threw before launching, for example over a missing placeholder.
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(5));
  }
}

}  // namespace orrery::test
