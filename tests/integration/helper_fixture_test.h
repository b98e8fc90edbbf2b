// The helper program as root on a private system bus that uses the
// project's own policy, called from connections of an unprivileged user
// (uid 65534). The machine is a fixture tree (ORRERY_TEST_ROOT) with fake
// lsblk, lspci and lsusb first on PATH.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/connection.h"
#include "hardware/machine_fixture_test.h"
#include "private_bus.h"
#include "test_util.h"

namespace orrery::helper::helpertest {

using namespace std::chrono_literals;

inline constexpr const char* kName = "com.orrery.sync.Helper";
inline constexpr const char* kPath = "/com/orrery/sync/Helper";
inline constexpr const char* kIface = "com.orrery.sync.Helper";
inline constexpr uid_t kNobody = 65534;

// Messages a client saw, in the order its connection dispatched them.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

inline bool Immutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool on = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
  ::close(fd);
  return on;
}

// Why files in dir cannot carry the immutable attribute, or empty when they
// can (the file system must support it and we must be allowed to set it).
inline std::string ImmutableUnsupported(const std::string& dir) {
  const std::string probe = dir + "/.immutable-probe";
  int fd = ::open(probe.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + probe;
  int flags = 0;
  std::string why;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = "the file system of " + dir + " has no file attributes";
  } else {
    int on = flags | FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &on) != 0) {
      why = "the immutable attribute cannot be set in " + dir;
    } else {
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return why;
}

inline void ClearImmutable(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
}

class HelperOnSystemBus : public hardware::MachineTest {
 protected:
  void SetUp() override {
    // Like a real system bus, any user may connect (dbus-daemon otherwise
    // admits only its own user).
    // The replies one connection may wait for are raised above the system
    // bus's 128, so that tests can keep more polkit checks waiting than the
    // helper has workers.
    bus_ = test::PrivateBus::Start(test::PrivateBus::Kind::kSystem,
                                   test::PrivateBus::HelperPolicyInclude() +
                                       "<policy context=\"default\"><allow user=\"*\"/></policy>"
                                       "<limit name=\"max_replies_per_connection\">1024</limit>");
    // The unprivileged caller must reach the socket.
    std::filesystem::permissions(
        bus_->Dir(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                         std::filesystem::perms::others_exec);
    PutMachine();
    auto root = bus::Connection::OpenAddress(bus_->Address());
    ASSERT_TRUE(root) << root.error().Text();
    root_conn_ = *root;
  }

  void TearDown() override { ClearImmutable(root() + "/var/lib/orrery"); }

  void PutMachine() {
    Put("/usr/share/orrery-orreryid-daemon/settings/settings.ini",
        test::ReadFile(std::string(ORRERY_SOURCE_DIR) + "/data/settings.ini") +
            "\n[terncloud]\nLogLevel = debug\n");
    const std::pair<const char*, const char*> dmi[] = {
        {"bios_vendor", "LENOVO"},
        {"bios_version", "N2WET30W (1.20 )"},
        {"bios_date", "03/08/2021"},
        {"board_name", "20XWCTO1WW"},
        {"board_serial", "L1HF0AB01C"},
        {"board_vendor", "LENOVO"},
        {"board_version", "SDK0J40697"},
        {"product_name", "20XWCTO1WW"},
        {"product_family", "ThinkPad X1"},
        {"product_serial", "PF2ABCDE"},
        {"product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e3332"},
        {"product_version", "ThinkPad X1"},
    };
    for (const auto& [file, value] : dmi)
      Put(std::string("/sys/class/dmi/id/") + file, std::string(value) + "\n");
    Put("/proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD EPYC 7B13\ncpu cores\t: 2\n");
    Put("/proc/meminfo", "MemTotal:       16093316 kB\n");
    Put("/etc/hostname", "fixture-host\n");
    Put("/etc/orrery-version", "[Release]\nVersion=20\nType=Professional\n");
    Put("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    Put("/sys/class/power_supply/BAT0/type", "Battery\n");
    Put("/sys/class/power_supply/BAT0/uevent", "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_PRESENT=1\n");
    Interface("enp1s0", "PCI_ID=8086:15BB\nPCI_SLOT_NAME=0000:01:00.0\n", "8c:16:45:aa:bb:cc\n");
    ToolOutput("lspci", "0000:01:00.0", "Vendor:\tIntel Corporation\nDevice:\tEthernet I219-V\n");
    LsblkOutput(
        R"({"blockdevices":[{"name":"nvme0n1","serial":"S4EWNX0R","type":"disk","size":512110190592,
      "vendor":null,"model":"Samsung SSD 980","mountpoint":null,"uuid":null,
      "children":[{"name":"nvme0n1p1","type":"part","size":512110190592,"mountpoint":"/","uuid":"0f1e"}]}]})");
    Dir("/var/lib/orrery");
    // A machine with the verification device: developer mode starts off.
    Put("/dev/elf_verifier", "");
  }

  std::unique_ptr<test::Process> StartHelper(std::map<std::string, std::string> env = {}) {
    test::Process::Options o;
    o.argv = {std::string(ORRERY_BINARY_DIR) + "/src/helper/orrery-sync-helper"};
    o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->Address()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    o.env.insert(env.begin(), env.end());
    return std::make_unique<test::Process>(std::move(o));
  }

  bool NameOwned() {
    auto r = root_conn_->Call(bus::kDBusName, bus::kDBusPath, bus::kDBusInterface, "NameHasOwner",
                              {bus::Value(kName)});
    return r && r->args.size() == 1 && r->args[0].AsBool().value_or(false);
  }

  // Starts the helper and waits until it owns its name.
  std::unique_ptr<test::Process> Serve(std::map<std::string, std::string> env = {}) {
    auto helper = StartHelper(std::move(env));
    bool owned =
        test::WaitUntil([&] { return NameOwned() || !helper->Running(); }, 30s) && NameOwned();
    EXPECT_TRUE(owned) << helper->Output();
    return helper;
  }

  // A connection of an unprivileged user: the bus takes the caller's
  // identity from the socket when it connects.
  bus::ConnPtr ConnectAsNobody() { return ConnectAs(kNobody); }
  bus::ConnPtr ConnectAs(uid_t uid) {
    if (::seteuid(uid) != 0) return nullptr;
    auto c = bus::Connection::OpenAddress(bus_->Address());
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  Result<bus::Message> Call(const bus::ConnPtr& c, const std::string& iface,
                            const std::string& member, std::vector<bus::Value> args = {}) {
    return c->Call(kName, kPath, iface, member, std::move(args));
  }

  // A call whose reply is recorded in events, after whatever the
  // connection dispatched before it.
  Result<bus::Message> CallRecorded(const bus::ConnPtr& c, Events& events, const std::string& iface,
                                    const std::string& member, std::vector<bus::Value> args) {
    std::promise<Result<bus::Message>> done;
    c->CallAsync(kName, kPath, iface, member, std::move(args), [&](Result<bus::Message> r) {
      events.Add("reply " + member);
      done.set_value(std::move(r));
    });
    return done.get_future().get();
  }

  std::unique_ptr<test::PrivateBus> bus_;
  bus::ConnPtr root_conn_;
};

}  // namespace orrery::helper::helpertest
