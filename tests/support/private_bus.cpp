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

constexpr const char* kHeader =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n";

std::string SessionConfig(const std::string& socket, const std::string& extra) {
  return fmt::format(R"({}<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  {}
</busconfig>
)",
                     kHeader, socket, extra);
}

// The shared private system-bus configuration with root's test peers.
std::string SystemConfig(const std::string& socket, const std::string& extra) {
  const std::string support = std::string(ORRERY_SOURCE_DIR) + "/tests/support/";
  std::string text = ReadFile(support + "system_bus.conf");
  auto fill = [&text](const std::string& name, const std::string& value) {
    auto at = text.find(name);
    if (at == std::string::npos) throw std::runtime_error("system_bus.conf lacks " + name);
    text.replace(at, name.size(), value);
  };
  fill("{socket}", socket);
  fill("{extra}", "<include>" + support + "test_peers.conf</include>\n  " + extra);
  return text;
}

}  // namespace

std::string PrivateBus::HelperPolicyInclude() {
  return fmt::format("<include>{}/data/com.orrery.sync.Helper.conf</include>", ORRERY_SOURCE_DIR);
}

std::unique_ptr<PrivateBus> PrivateBus::Start(Kind kind, const std::string& extra_config) {
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  const std::string socket = bus->dir_.path() + "/bus";
  const std::string config =
      bus->dir_.Write("bus.conf", kind == Kind::kSession ? SessionConfig(socket, extra_config)
                                                         : SystemConfig(socket, extra_config));
  Process::Options o;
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
  if (!WaitUntil([&] { return accepts() || !bus->process_->Running(); },
                 std::chrono::seconds(10)) ||
      !bus->process_->Running()) {
    throw std::runtime_error("dbus-daemon did not start: " + bus->process_->Output());
  }
  bus->address_ = "unix:path=" + socket;
  return bus;
}

PrivateBus::~PrivateBus() {
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(5));
  }
}

}  // namespace orrery::test
