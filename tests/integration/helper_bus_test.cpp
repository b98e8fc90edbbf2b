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
#include "helper_fixture_test.h"
#include "private_bus.h"
#include "test_util.h"

namespace orrery::helper {
namespace {

using namespace std::chrono_literals;
using namespace helpertest;
namespace fs = std::filesystem;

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

// The record is computed twice from the same fixture tree, once in this process and once by the
// helper over the bus. The comparison therefore covers the encoding and decoding of the whole
// struct as well as the reading.
TEST_F(HelperOnSystemBus, GetHardwareReturnsTheWholeRecordAndRereadsTheHostName) {
  auto helper = Serve();
  auto expected = hardware::GetHardware();
  ASSERT_TRUE(expected) << expected.error().Text();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);

  auto reply = Call(nobody, kIface, "GetHardware");
  ASSERT_TRUE(reply) << reply.error().Text();
  auto [hw] = *bus::ReadArgs<hardware::Hardware>(*reply);
  // Equality alone would still hold if both sides read a file wrongly in the same way, so the
  // literal values below pin single fields to the fixture's contents.
  EXPECT_EQ(hw, *expected);
  EXPECT_EQ(hw.Hostname, "fixture-host");
  EXPECT_EQ(hw.OS, "Orrery Professional 20");
  EXPECT_EQ(hw.Username, "");
  EXPECT_EQ(hw.CPU, "AMD EPYC 7B13");
  EXPECT_EQ(hw.Memory, 16093316);
  EXPECT_TRUE(hw.Laptop);
  // The disk size is given in bytes and reported in units of 1024: 512110190592 / 1024 =
  // 500107608.
  EXPECT_EQ(hw.DiskTotal, 512110190592 / 1024);
  EXPECT_EQ(hw.Dmi.ProductSerial, "PF2ABCDE");
  EXPECT_EQ(hw.ID.size(), 64u);
  EXPECT_NE(hw.NetworkCardList.find("8c:16:45:aa:bb:cc"), std::string::npos) << hw.NetworkCardList;
  EXPECT_NE(hw.DiskList.find("S4EWNX0R"), std::string::npos) << hw.DiskList;

  // OS and host name are read again on every call; the rest is kept.
  Put("/etc/hostname", "renamed\n");
  // There is no Type key here, so the word between the product name and the version drops out:
  // "Orrery Professional 20" becomes "Orrery 21".
  Put("/etc/orrery-version", "[Release]\nVersion=21\n");
  // This change must stay invisible. If memory were read again, the second reply would carry 1
  // instead of 16093316 and the last check would fail.
  Put("/proc/meminfo", "MemTotal:       1 kB\n");
  reply = Call(nobody, kIface, "GetHardware");
  ASSERT_TRUE(reply) << reply.error().Text();
  auto [again] = *bus::ReadArgs<hardware::Hardware>(*reply);
  EXPECT_EQ(again.Hostname, "renamed");
  EXPECT_EQ(again.OS, "Orrery 21");
  // The identifier has to survive a host name change, since callers would otherwise see a
  // different machine after a rename.
  EXPECT_EQ(again.ID, hw.ID);
  EXPECT_EQ(again.Memory, hw.Memory);
}

// Machine files may hold bytes that are not UTF-8; sd-bus refuses such a
// text, which once failed the whole reply (and with it the session daemon's
// start). Every such byte reaches the caller as U+FFFD.
TEST_F(HelperOnSystemBus, GetHardwareCarriesBytesThatAreNotUTF8AsReplacements) {
  // Neither 0xFF nor 0xFE can occur anywhere in valid UTF-8, so each of the two bytes is invalid
  // by itself.
  const std::string bad = "\xff\xfe";
  // EF BF BD is U+FFFD in UTF-8. It stands here twice because replacement goes byte by byte: two
  // bad bytes give two characters, not one for the run.
  const std::string fffd = "\xEF\xBF\xBD\xEF\xBF\xBD";
  Put("/proc/cpuinfo", "processor\t: 0\nmodel name\t: EPYC " + bad + "\ncpu cores\t: 2\n");
  Put("/etc/hostname", "host-" + bad + "\n");
  Put("/etc/orrery-version", "[Release]\nVersion=20" + bad + "\nType=Professional\n");
  Put("/sys/class/dmi/id/product_family", "Family " + bad + "\n");
  ToolOutput("lspci", "0000:01:00.0", "Vendor:\tIntel " + bad + "\nDevice:\tI219-V\n");
  // Escapes are not processed inside a raw string, so the literal is closed and reopened around
  // the bad bytes. The tool then prints a serial of "S-" and a model of "M", each followed by FF
  // FE.
  LsblkOutput(R"({"blockdevices":[{"name":"sda","serial":"S-)" + bad +
              R"(","type":"disk","size":1024,"model":"M)" + bad + R"("}]})");
  // The helper starts after all files are in place. Values such as the CPU are kept once read, so
  // a later change to them would not reach the reply.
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
  // A raw 0xFF left in any of these texts would mean the replacement was skipped for that source.
  // The two lists are checked this way because above they are searched only for the text before
  // the bad bytes.
  for (const auto& text :
       {hw.CPU, hw.Hostname, hw.OS, hw.Dmi.ProductFamily, hw.NetworkCardList, hw.DiskList}) {
    EXPECT_EQ(text.find("\xff"), std::string::npos) << text;
  }
}

// Three ways of reading the mode are told apart here: IsDeveloperMode looks at the current state,
// GetAll answers with the stored property value, and Get refreshes that value first, emitting
// PropertiesChanged if it differs.
TEST_F(HelperOnSystemBus, DeveloperModePropertyFollowsTheStateFilesOnlyOnGet) {
  auto helper = Serve();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  // Signals and replies go into one list in order of arrival, which lets the test check that a
  // signal came before a reply and not just that both came.
  Events events;
  auto match = nobody->AddMatch(
      "type='signal',sender='com.orrery.sync.Helper',path='/com/orrery/sync/Helper',"
      "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
      [&](const bus::Message& m) {
        // The three arguments are the interface, the changed values and the invalidated names. A
        // switch to true is recorded as "signal com.orrery.sync.Helper map[DeveloperMode:true]
        // []".
        events.Add("signal " + m.args[0].ToString() + " " + m.args[1].ToString() + " " +
                   m.args[2].ToString());
      });
  ASSERT_TRUE(match) << match.error().Text();

  auto get_all = [&] {
    auto r =
        CallRecorded(nobody, events, bus::kPropertiesInterface, "GetAll", {bus::Value(kIface)});
    EXPECT_TRUE(r) << r.error().Text();
    // A failed call gives an empty map, which matches none of the expected maps, so the test
    // reports a mismatch instead of reading a missing reply.
    return r ? r->args[0].AsMap().value_or(bus::VariantMap{}) : bus::VariantMap{};
  };
  auto get = [&] {
    auto r = CallRecorded(nobody, events, bus::kPropertiesInterface, "Get",
                          {bus::Value(kIface), bus::Value("DeveloperMode")});
    EXPECT_TRUE(r) << r.error().Text();
    // Get wraps its result in a variant, hence Inner() before the bool is read. A failed call
    // yields nullopt, which equals neither true nor false.
    return r ? r->args[0].Inner()->AsBool() : std::nullopt;
  };

  EXPECT_EQ(get_all(), (bus::VariantMap{{"DeveloperMode", bus::Value(false)}}));
  EXPECT_EQ(get(), false);
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"reply GetAll", "reply Get"}));

  // Switched on through the state file behind the helper's back.
  Put("/var/lib/orrery/developer-mode/enabled", "1");
  // The direct method already sees the new file, yet it neither updates the property nor emits a
  // signal: GetAll right after it still says false, and the recorded events are two replies.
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
    // One value has the property's type and the other does not. Both must get ReadOnly, so a wrong
    // type may not surface as a different error.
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
  // The refused writes asked for false, so a value that is still true shows that none of them took
  // effect.
  EXPECT_EQ(get_all(), (bus::VariantMap{{"DeveloperMode", bus::Value(true)}}));
}

// Eight Gets are sent without waiting for one another while the stored value is still false and
// the state file already says true. Comparing, storing and announcing must act as one step, or
// several calls could each see the old value and emit a signal.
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
  // The vector gets its full size here and is not resized afterwards, because each callback holds
  // a reference to its own element.
  std::vector<std::promise<Result<bus::Message>>> done(kCalls);
  for (auto& d : done) {
    nobody->CallAsync(kName, kPath, bus::kPropertiesInterface, "Get",
                      {bus::Value(kIface), bus::Value("DeveloperMode")},
                      [&d](Result<bus::Message> r) { d.set_value(std::move(r)); });
  }
  for (auto& d : done) {
    auto r = d.get_future().get();
    ASSERT_TRUE(r) << r.error().Text();
    // Calls that do not announce the change must still answer with the new value, so all eight
    // replies are checked.
    EXPECT_EQ(*r->args[0].Inner(), bus::Value(true));
  }
  EXPECT_EQ(events.Take(), std::vector<std::string>{"signal"});
}

// With the device node missing from the fixture tree, the helper comes up in developer mode
// although this test writes no "enabled" file.
TEST_F(HelperOnSystemBus, StartsWithTheSignatureFileAndWithoutTheDeviceInDeveloperMode) {
  fs::remove(root() + "/dev/elf_verifier");
  auto helper = Serve();
  const std::string signature = root() + "/var/lib/orrery/developer-mode/signature";
  ASSERT_TRUE(fs::exists(signature));
  EXPECT_EQ(fs::file_size(signature), 0u);
  // On Linux an immutable file cannot be written, renamed or removed, even by root, until the flag
  // is cleared. Cleaning up the scratch tree has to take that into account.
  EXPECT_TRUE(Immutable(signature));
  // The mask also covers the set-user-ID, set-group-ID and sticky bits, so exactly 0644 passes.
  EXPECT_EQ(fs::status(signature).permissions() & fs::perms::all, fs::perms(0644));

  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  // GetAll is used because it does not refresh the property. The true it returns must have been
  // set during start-up.
  auto all = Call(nobody, bus::kPropertiesInterface, "GetAll", {bus::Value(kIface)});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->args[0].AsMap(), (bus::VariantMap{{"DeveloperMode", bus::Value(true)}}));
}

TEST_F(HelperOnSystemBus, IntrospectionAndArgumentChecks) {
  auto helper = Serve();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  auto doc = Call(nobody, bus::kIntrospectableInterface, "Introspect");
  ASSERT_TRUE(doc) << doc.error().Text();
  // The comparison is exact, so a new or changed bus member needs an edit to kIntrospection and to
  // the list of names expected from busctl below.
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
    // The name is the text before the first space. A line without a space is kept whole, since
    // find then returns npos and substr takes everything.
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
  };
  // The cases are one argument too many, one too few, a string where a byte array is due, and a
  // method that does not exist. The first three share one error name; the last has its own.
  const Case cases[] = {
      {"GetHardware", {bus::Value("unexpected")}, bus::kErrInvalidArgs},
      {"LocalBindCheck", {bus::Value("only one")}, bus::kErrInvalidArgs},
      {"EnableDeveloperMode", {bus::Value("not bytes")}, bus::kErrInvalidArgs},
      {"Shutdown", {}, bus::kErrUnknownMethod},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = Call(nobody, kIface, c.member, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().BusName(), c.error);
  }
  // Refused calls must not bring the helper down, since it serves other callers as well.
  EXPECT_TRUE(helper->Running());
}

TEST_F(HelperOnSystemBus, OnlyRootMayOwnTheName) {
  auto helper = Serve();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  // The helper already owns the name, but the expected error is AccessDenied: the bus policy turns
  // the request down because of who asks, not because the name is taken.
  auto r = nobody->RequestName(kName, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().BusName(), "org.freedesktop.DBus.Error.AccessDenied");
}

// The name on the bus works as the single-instance guard. The later process gives up with status
// 1, and the first keeps both running and owning the name.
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
  // Output that does not parse as JSON leaves no root disk serial to identify the machine by.
  LsblkOutput("not json");
  Remove("/sys/class/net");
  Remove("/proc/cpuinfo");
  Remove("/etc/machine-id");
  // StartHelper is used directly because this helper is expected to exit without ever owning the
  // name, so there is no service to wait for.
  auto helper = StartHelper();
  ASSERT_EQ(helper->Wait(60s), 1) << helper->Output();
  EXPECT_NE(helper->Output().find("Failed to new helper:"), std::string::npos) << helper->Output();
  EXPECT_FALSE(NameOwned());
}

TEST_F(HelperOnSystemBus, EndsByItselfWhenIdle) {
  auto helper = StartHelper({{"ORRERY_IDLE_LIMIT_SECONDS", "2"}});
  // An exited process also ends the wait. With a limit of 2 seconds the helper could take the name
  // and leave again between two polls, and waiting for the name alone would then time out.
  ASSERT_TRUE(test::WaitUntil([&] { return NameOwned() || !helper->Running(); }, 30s));
  // Running out of work is a normal end with status 0, unlike the start-up failures above, which
  // give 1.
  EXPECT_EQ(helper->Wait(60s), 0) << helper->Output();
  EXPECT_FALSE(NameOwned());
}

}  // namespace
}  // namespace orrery::helper
