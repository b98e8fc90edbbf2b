// The helper program as root on a private system bus that uses the
// project's own policy, called from a connection of an unprivileged user
// (uid 65534). The machine is a fixture tree (ORRERY_TEST_ROOT) with fake
// lsblk, lspci and lsusb first on PATH.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "bus/connection.h"
#include "bus/hardware_codec.h"
#include "hardware/cache.h"
#include "hardware/identity.h"
#include "hardware/machine_fixture_test.h"
#include "private_bus.h"
#include "test_util.h"

namespace orrery::helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kName = "com.orrery.sync.Helper";
constexpr const char* kPath = "/com/orrery/sync/Helper";
constexpr const char* kIface = "com.orrery.sync.Helper";
constexpr uid_t kNobody = 65534;

// The document Introspect must answer, byte for byte.
constexpr const char* kIntrospection =
    R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node name="com.orrery.sync.Helper">
  <interface name="com.orrery.sync.Helper">
    <method name="ConfirmPrivacy">
      <arg type="s" direction="in"/>
    </method>
    <method name="EnableDeveloperMode">
      <arg type="ay" direction="in"/>
    </method>
    <method name="GetHardware">
      <arg type="(sssssbxxss(ssssssssssss))" direction="out"/>
    </method>
    <method name="HasConfirmPrivacy">
      <arg type="s" direction="in"/>
      <arg type="b" direction="out"/>
    </method>
    <method name="IsDeveloperMode">
      <arg type="b" direction="out"/>
    </method>
    <method name="LocalBindCheck">
      <arg type="s" direction="in"/>
      <arg type="s" direction="in"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="NIMOID">
      <arg type="s" direction="out"/>
    </method>
    <method name="SendResetCaptcha">
      <arg type="s" direction="in"/>
      <arg type="s" direction="in"/>
      <arg type="i" direction="out"/>
    </method>
    <method name="VerifyResetCaptcha">
      <arg type="s" direction="in"/>
      <arg type="s" direction="in"/>
      <arg type="s" direction="in"/>
      <arg type="b" direction="out"/>
    </method>
    <property name="DeveloperMode" type="b" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="const"/>
    </property>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg type="s" direction="in"/>
      <arg type="s" direction="in"/>
      <arg type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg type="s" direction="in"/>
      <arg type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg type="s" direction="in"/>
      <arg type="s" direction="in"/>
      <arg type="v" direction="in"/>
    </method>
    <method name="SetBatch">
      <arg type="s" direction="in"/>
      <arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidates_properties" type="as"/>
    </signal>
  </interface>
</node>
)xml";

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

bool Immutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool on = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
  ::close(fd);
  return on;
}

void ClearImmutable(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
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
    bus_ = test::PrivateBus::Start(test::PrivateBus::Kind::kSystem,
                                   test::PrivateBus::HelperPolicyInclude() +
                                       "<policy context=\"default\"><allow user=\"*\"/></policy>");
    // The unprivileged caller must reach the socket.
    fs::permissions(bus_->Dir(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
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
  std::unique_ptr<test::Process> Serve() {
    auto helper = StartHelper();
    bool owned =
        test::WaitUntil([&] { return NameOwned() || !helper->Running(); }, 30s) && NameOwned();
    EXPECT_TRUE(owned) << helper->Output();
    return helper;
  }

  // A connection of an unprivileged user: the bus takes the caller's
  // identity from the socket when it connects.
  bus::ConnPtr ConnectAsNobody() {
    if (::seteuid(kNobody) != 0) return nullptr;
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

TEST_F(HelperOnSystemBus, GetHardwareReturnsTheWholeRecordAndRereadsTheHostName) {
  auto helper = Serve();
  auto expected = hardware::GetHardware();
  ASSERT_TRUE(expected) << expected.error().Text();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);

  auto reply = Call(nobody, kIface, "GetHardware");
  ASSERT_TRUE(reply) << reply.error().Text();
  auto [hw] = *bus::ReadArgs<hardware::Hardware>(*reply);
  EXPECT_EQ(hw, *expected);
  EXPECT_EQ(hw.Hostname, "fixture-host");
  EXPECT_EQ(hw.OS, "Orrery Professional 20");
  EXPECT_EQ(hw.Username, "");
  EXPECT_EQ(hw.CPU, "AMD EPYC 7B13");
  EXPECT_EQ(hw.Memory, 16093316);
  EXPECT_TRUE(hw.Laptop);
  EXPECT_EQ(hw.DiskTotal, 512110190592 / 1024);
  EXPECT_EQ(hw.Dmi.ProductSerial, "PF2ABCDE");
  EXPECT_EQ(hw.ID.size(), 64u);
  EXPECT_NE(hw.NetworkCardList.find("8c:16:45:aa:bb:cc"), std::string::npos) << hw.NetworkCardList;
  EXPECT_NE(hw.DiskList.find("S4EWNX0R"), std::string::npos) << hw.DiskList;

  // OS and host name are read again on every call; the rest is kept.
  Put("/etc/hostname", "renamed\n");
  Put("/etc/orrery-version", "[Release]\nVersion=21\n");
  Put("/proc/meminfo", "MemTotal:       1 kB\n");
  reply = Call(nobody, kIface, "GetHardware");
  ASSERT_TRUE(reply) << reply.error().Text();
  auto [again] = *bus::ReadArgs<hardware::Hardware>(*reply);
  EXPECT_EQ(again.Hostname, "renamed");
  EXPECT_EQ(again.OS, "Orrery 21");
  EXPECT_EQ(again.ID, hw.ID);
  EXPECT_EQ(again.Memory, hw.Memory);
}

// Machine files may hold bytes that are not UTF-8; sd-bus refuses such a
// text, which once failed the whole reply (and with it the session daemon's
// start). Every such byte reaches the caller as U+FFFD.
TEST_F(HelperOnSystemBus, GetHardwareCarriesBytesThatAreNotUTF8AsReplacements) {
  const std::string bad = "\xff\xfe";
  const std::string fffd = "\xEF\xBF\xBD\xEF\xBF\xBD";
  Put("/proc/cpuinfo", "processor\t: 0\nmodel name\t: EPYC " + bad + "\ncpu cores\t: 2\n");
  Put("/etc/hostname", "host-" + bad + "\n");
  Put("/etc/orrery-version", "[Release]\nVersion=20" + bad + "\nType=Professional\n");
  Put("/sys/class/dmi/id/product_family", "Family " + bad + "\n");
  ToolOutput("lspci", "0000:01:00.0", "Vendor:\tIntel " + bad + "\nDevice:\tI219-V\n");
  LsblkOutput(R"({"blockdevices":[{"name":"sda","serial":"S-)" + bad +
              R"(","type":"disk","size":1024,"model":"M)" + bad + R"("}]})");
  auto helper = Serve();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);

  auto reply = Call(nobody, kIface, "GetHardware");
  ASSERT_TRUE(reply) << reply.error().Text();
  auto [hw] = *bus::ReadArgs<hardware::Hardware>(*reply);
  EXPECT_EQ(hw.CPU, "EPYC " + fffd);
  EXPECT_EQ(hw.Hostname, "host-" + fffd);
  EXPECT_NE(hw.OS.find(fffd), std::string::npos) << hw.OS;
  EXPECT_EQ(hw.Dmi.ProductFamily, "Family " + fffd);
  EXPECT_NE(hw.NetworkCardList.find("Intel "), std::string::npos) << hw.NetworkCardList;
  EXPECT_NE(hw.DiskList.find("S-"), std::string::npos) << hw.DiskList;
  for (const auto& text :
       {hw.CPU, hw.Hostname, hw.OS, hw.Dmi.ProductFamily, hw.NetworkCardList, hw.DiskList}) {
    EXPECT_EQ(text.find("\xff"), std::string::npos) << text;
  }
}

TEST_F(HelperOnSystemBus, DeveloperModePropertyFollowsTheStateFilesOnlyOnGet) {
  auto helper = Serve();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  Events events;
  auto match = nobody->AddMatch(
      "type='signal',sender='com.orrery.sync.Helper',path='/com/orrery/sync/Helper',"
      "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
      [&](const bus::Message& m) {
        events.Add("signal " + m.args[0].ToString() + " " + m.args[1].ToString() + " " +
                   m.args[2].ToString());
      });
  ASSERT_TRUE(match) << match.error().Text();

  auto get_all = [&] {
    auto r =
        CallRecorded(nobody, events, bus::kPropertiesInterface, "GetAll", {bus::Value(kIface)});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->args[0].AsMap().value_or(bus::VariantMap{}) : bus::VariantMap{};
  };
  auto get = [&] {
    auto r = CallRecorded(nobody, events, bus::kPropertiesInterface, "Get",
                          {bus::Value(kIface), bus::Value("DeveloperMode")});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->args[0].Inner()->AsBool() : std::nullopt;
  };

  EXPECT_EQ(get_all(), (bus::VariantMap{{"DeveloperMode", bus::Value(false)}}));
  EXPECT_EQ(get(), false);
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"reply GetAll", "reply Get"}));

  // Switched on through the state file behind the helper's back.
  Put("/var/lib/orrery/developer-mode/enabled", "1");
  auto is = CallRecorded(nobody, events, kIface, "IsDeveloperMode", {});
  ASSERT_TRUE(is) << is.error().Text();
  EXPECT_EQ(is->args[0], bus::Value(true));
  EXPECT_EQ(get_all(), (bus::VariantMap{{"DeveloperMode", bus::Value(false)}}));
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"reply IsDeveloperMode", "reply GetAll"}));

  // The first Get announces the change before it answers; the second finds
  // nothing new.
  EXPECT_EQ(get(), true);
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"signal com.orrery.sync.Helper map[DeveloperMode:true] []",
                                      "reply Get"}));
  EXPECT_EQ(get(), true);
  EXPECT_EQ(get_all(), (bus::VariantMap{{"DeveloperMode", bus::Value(true)}}));
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"reply Get", "reply GetAll"}));

  // Read-only on the bus, whatever the caller sends.
  for (const auto& value : {bus::Value(false), bus::Value("no")}) {
    auto set = Call(nobody, bus::kPropertiesInterface, "Set",
                    {bus::Value(kIface), bus::Value("DeveloperMode"), bus::Value::Variant(value)});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().BusName(), "org.freedesktop.DBus.Properties.Error.ReadOnly");
  }
  auto batch = Call(nobody, bus::kPropertiesInterface, "SetBatch",
                    {bus::Value(kIface), bus::Value(std::vector<std::string>{"DeveloperMode"}),
                     bus::Value(bus::VariantMap{{"DeveloperMode", bus::Value(false)}})});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().BusName(), "org.freedesktop.DBus.Properties.Error.ReadOnly");
  auto other =
      Call(nobody, bus::kPropertiesInterface, "GetAll", {bus::Value("com.orrery.sync.Other")});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().BusName(), "org.freedesktop.DBus.Error.UnknownInterface");
  EXPECT_EQ(other.error().Text(), "Object does not implement the interface");
  EXPECT_EQ(get_all(), (bus::VariantMap{{"DeveloperMode", bus::Value(true)}}));
}

TEST_F(HelperOnSystemBus, ConcurrentGetsAnnounceAChangeOnce) {
  auto helper = Serve();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  Events events;
  auto match = nobody->AddMatch(
      "type='signal',sender='com.orrery.sync.Helper',interface='org.freedesktop.DBus.Properties',"
      "member='PropertiesChanged'",
      [&](const bus::Message&) { events.Add("signal"); });
  ASSERT_TRUE(match) << match.error().Text();

  Put("/var/lib/orrery/developer-mode/enabled", "1");
  constexpr int kCalls = 8;
  std::vector<std::promise<Result<bus::Message>>> done(kCalls);
  for (auto& d : done) {
    nobody->CallAsync(kName, kPath, bus::kPropertiesInterface, "Get",
                      {bus::Value(kIface), bus::Value("DeveloperMode")},
                      [&d](Result<bus::Message> r) { d.set_value(std::move(r)); });
  }
  for (auto& d : done) {
    auto r = d.get_future().get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r->args[0].Inner(), bus::Value(true));
  }
  EXPECT_EQ(events.Take(), std::vector<std::string>{"signal"});
}

TEST_F(HelperOnSystemBus, StartsWithTheSignatureFileAndWithoutTheDeviceInDeveloperMode) {
  fs::remove(root() + "/dev/elf_verifier");
  auto helper = Serve();
  const std::string signature = root() + "/var/lib/orrery/developer-mode/signature";
  ASSERT_TRUE(fs::exists(signature));
  EXPECT_EQ(fs::file_size(signature), 0u);
  EXPECT_TRUE(Immutable(signature));
  EXPECT_EQ(fs::status(signature).permissions() & fs::perms::all, fs::perms(0644));

  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  auto all = Call(nobody, bus::kPropertiesInterface, "GetAll", {bus::Value(kIface)});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->args[0].AsMap(), (bus::VariantMap{{"DeveloperMode", bus::Value(true)}}));
}

TEST_F(HelperOnSystemBus, IntrospectionAndMethodsNotYetServed) {
  auto helper = Serve();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  auto doc = Call(nobody, bus::kIntrospectableInterface, "Introspect");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc->args[0].AsString(), kIntrospection);

  // What a person sees with busctl, as the unprivileged user.
  test::Process::Options o;
  o.argv = {
      "busctl", "--address=" + bus_->Address(), "introspect", "--no-pager", "--no-legend", kName,
      kPath};
  o.uid = kNobody;
  o.gid = kNobody;
  test::Process busctl(std::move(o));
  ASSERT_EQ(busctl.Wait(20s), 0) << busctl.Output();
  std::vector<std::string> names;
  std::istringstream lines(busctl.Output());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "com.orrery.sync.Helper", ".ConfirmPrivacy", ".EnableDeveloperMode",
                       ".GetHardware", ".HasConfirmPrivacy", ".IsDeveloperMode", ".LocalBindCheck",
                       ".NIMOID", ".SendResetCaptcha", ".VerifyResetCaptcha", ".DeveloperMode",
                       "org.freedesktop.DBus.Properties", ".Get", ".GetAll", ".Set", ".SetBatch",
                       ".PropertiesChanged"}))
      << busctl.Output();

  struct Case {
    std::string member;
    std::vector<bus::Value> args;
    std::string error;
    std::string text;
  };
  const std::string coded = R"({"code":7500,"msg":"not implemented","data":null})";
  const Case cases[] = {
      {"NIMOID", {}, bus::kErrFailed, coded},
      {"EnableDeveloperMode",
       {bus::Value::Bytes(std::string("x"))},
       "com.orrery.sync.Helper.EnableDeveloperMode",
       "not implemented"},
      {"ConfirmPrivacy",
       {bus::Value("k")},
       "com.orrery.sync.Helper.ConfirmPrivacy",
       "not implemented"},
      {"HasConfirmPrivacy",
       {bus::Value("k")},
       "com.orrery.sync.Helper.HasConfirmPrivacy",
       "not implemented"},
      {"LocalBindCheck", {bus::Value("n"), bus::Value("u")}, bus::kErrFailed, coded},
      {"SendResetCaptcha", {bus::Value("u"), bus::Value("a")}, bus::kErrFailed, coded},
      {"VerifyResetCaptcha",
       {bus::Value("u"), bus::Value("a"), bus::Value("c")},
       bus::kErrFailed,
       coded},
      {"GetHardware", {bus::Value("unexpected")}, bus::kErrInvalidArgs, ""},
      {"Shutdown", {}, bus::kErrUnknownMethod, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = Call(nobody, kIface, c.member, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().BusName(), c.error);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
  EXPECT_TRUE(helper->Running());
}

TEST_F(HelperOnSystemBus, OnlyRootMayOwnTheName) {
  auto helper = Serve();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  auto r = nobody->RequestName(kName, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().BusName(), "org.freedesktop.DBus.Error.AccessDenied");
}

TEST_F(HelperOnSystemBus, ASecondInstanceEndsWithStatusOne) {
  auto first = Serve();
  auto second = StartHelper();
  ASSERT_EQ(second->Wait(60s), 1) << second->Output();
  const std::string out = second->Output();
  EXPECT_NE(out.find("Failed to register dbus name: name com.orrery.sync.Helper already obtain"),
            std::string::npos)
      << out;
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(NameOwned());
}

TEST_F(HelperOnSystemBus, WithoutAMachineIdentifierTheHelperDoesNotStart) {
  // Invalid DMI, no root disk serial, no network cards, no machine-id.
  Put("/sys/class/dmi/id/product_serial", "None\n");
  LsblkOutput("not json");
  Remove("/sys/class/net");
  Remove("/proc/cpuinfo");
  Remove("/etc/machine-id");
  auto helper = StartHelper();
  ASSERT_EQ(helper->Wait(60s), 1) << helper->Output();
  EXPECT_NE(helper->Output().find("Failed to new helper:"), std::string::npos) << helper->Output();
  EXPECT_FALSE(NameOwned());
}

TEST_F(HelperOnSystemBus, EndsByItselfWhenIdle) {
  auto helper = StartHelper({{"ORRERY_IDLE_LIMIT_SECONDS", "2"}});
  ASSERT_TRUE(test::WaitUntil([&] { return NameOwned() || !helper->Running(); }, 30s));
  EXPECT_EQ(helper->Wait(60s), 0) << helper->Output();
  EXPECT_FALSE(NameOwned());
}

}  // namespace
}  // namespace orrery::helper
