/*
 * Drives the identifier through each of its fallback steps and checks the complete hardware
 * record. The fixture tests lay out fake system files and tool outputs, then compare the result
 * with the hash of a JSON text spelled out by hand, so a change in member order, escaping or
 * blanking shows up as a different hash. The last test runs the readers on the real machine and
 * checks only properties that hold on a typical host.
 */
#include "hardware/identity.h"

#include <gtest/gtest.h>

#include "hardware/hardware_json.h"
#include "hardware/machine_fixture_test.h"
#include "hardware/utils.h"

namespace orrery::hardware {
namespace {

// Values are given in member order, BIOS fields first. All four product fields are usable, so the
// record as it stands passes DMIValid; tests that need a fallback spoil one of them in a copy.
const DMI kDMI = {"LENOVO",
                  "N2WET30W (1.20 )",
                  "03/08/2021",
                  "20XWCTO1WW",
                  "L1HF0AB01C",
                  "LENOVO",
                  "SDK0J40697 WIN",
                  "20XWCTO1WW",
                  "ThinkPad X1 Carbon Gen 9",
                  "PF2ABCDE",
                  "4c4c4544-0042-3510-8052-b4c04f4e3332",
                  "ThinkPad X1 Carbon Gen 9"};

// The first disk has a serial but no root, so picking simply the first disk would give DATA1. Root
// sits on the second partition of the second disk. The sizes add up to 3072 bytes.
constexpr const char* kLsblkRootSerial = R"({"blockdevices":[
 {"name":"sda","serial":"DATA1","mountpoint":null,"size":1024},
 {"name":"nvme0n1","serial":"S4EWNX0R","mountpoint":null,"size":2048,"children":[
   {"name":"nvme0n1p1","mountpoint":"/boot/efi","uuid":"A1B2-C3D4"},
   {"name":"nvme0n1p2","mountpoint":"/","uuid":"0f1e2d3c"}]}]})";

class IdentityTest : public MachineTest {
 protected:
  // Writes all twelve files even for empty values, which then hold just a newline. The record is
  // thus readable but blank, a different case from having no DMI files at all.
  void PutDMI(const DMI& d) const {
    const std::pair<const char*, const std::string*> files[] = {
        {"bios_vendor", &d.BiosVendor},       {"bios_version", &d.BiosVersion},
        {"bios_date", &d.BiosDate},           {"board_name", &d.BoardName},
        {"board_serial", &d.BoardSerial},     {"board_vendor", &d.BoardVendor},
        {"board_version", &d.BoardVersion},   {"product_name", &d.ProductName},
        {"product_family", &d.ProductFamily}, {"product_serial", &d.ProductSerial},
        {"product_uuid", &d.ProductUUID},     {"product_version", &d.ProductVersion},
    };
    for (const auto& [name, value] : files)
      Put(std::string("/sys/class/dmi/id/") + name, *value + "\n");
  }

  // A processor and two network cards, enough for the network step.
  void PutCPUAndCards() const {
    // Uses the "model name" and "cpu cores" pair, the first one NewCPU tries.
    Put("/proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD EPYC\ncpu cores\t: 2\n");
    Interface("enp1s0", "PCI_ID=8086:15BB\nPCI_SLOT_NAME=0000:01:00.0\n", "8c:16:45:aa:bb:cc\n");
    ToolOutput("lspci", "0000:01:00.0", "Vendor:\tIntel Corporation\nDevice:\tI219-V\n");
    Interface("wlx0", "PRODUCT=bda/8153/3000\n", "00:e0:4c:68:00:01\n");
    ToolOutput("lsusb", "0bda:8153", "Bus 002 Device 003: ID 0bda:8153 Realtek RTL8153\n");
  }

  // Reports a failure without ending the test; the empty text returned then fails the caller's
  // comparison as well.
  std::string ID() {
    auto id = GenMachineID();
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }
};

// A valid DMI record decides alone. Processor, cards and disk are set up as well, to show that
// they do not enter the text.
TEST_F(IdentityTest, ValidDMIWithBiosFieldsBlanked) {
  PutDMI(kDMI);
  PutCPUAndCards();
  LsblkOutput(kLsblkRootSerial);
  const std::string id = ID();
  EXPECT_EQ(
      id,
      SHA256Sum(
          R"({"bios_vendor":"","bios_version":"","bios_date":"","board_name":"20XWCTO1WW",)"
          R"("board_serial":"L1HF0AB01C","board_vendor":"LENOVO","board_version":"SDK0J40697 WIN",)"
          R"("product_name":"20XWCTO1WW","product_family":"ThinkPad X1 Carbon Gen 9",)"
          R"("product_serial":"PF2ABCDE","product_uuid":"4c4c4544-0042-3510-8052-b4c04f4e3332",)"
          R"("product_version":"ThinkPad X1 Carbon Gen 9"})"));
  EXPECT_EQ(Calls("lsblk"), "");  // the first step needs no tool

  // A firmware update on the next boot keeps the identifier.
  ResetCaches();
  // The caches were emptied first because otherwise the stored identifier would come back and the
  // changed BIOS files would never be read.
  Put("/sys/class/dmi/id/bios_version", "N2WET99W (9.99 )\n");
  Put("/sys/class/dmi/id/bios_date", "12/31/2025\n");
  EXPECT_EQ(ID(), id);
}

// One placeholder among the product fields is enough to reject the record as sole source, yet its
// members still go into the hashed text.
TEST_F(IdentityTest, InvalidDMIFallsBackToRootDiskSerial) {
  DMI placeholder = kDMI;
  // The capital letter checks that placeholders are matched in any case. The value is hashed as
  // written, so "None" appears in the expected text.
  placeholder.ProductSerial = "None";
  PutDMI(placeholder);
  PutCPUAndCards();
  LsblkOutput(kLsblkRootSerial);
  EXPECT_EQ(
      ID(),
      SHA256Sum(
          R"({"bios_vendor":"","bios_version":"","bios_date":"","board_name":"20XWCTO1WW",)"
          R"("board_serial":"L1HF0AB01C","board_vendor":"LENOVO","board_version":"SDK0J40697 WIN",)"
          R"("product_name":"20XWCTO1WW","product_family":"ThinkPad X1 Carbon Gen 9",)"
          R"("product_serial":"None","product_uuid":"4c4c4544-0042-3510-8052-b4c04f4e3332",)"
          R"("product_version":"ThinkPad X1 Carbon Gen 9","DiskSerial":"S4EWNX0R"})"));
}

// With no DMI files GetDMI fails, and the text carries twelve empty members instead of dropping
// them.
TEST_F(IdentityTest, NoDMIAndRootDiskWithSerialFromUUIDs) {
  LsblkOutput(R"({"blockdevices":[{"name":"sda","serial":null,"children":[
      {"name":"sda1","uuid":"1111-AAAA"},{"name":"sda2","uuid":"2222-BBBB","mountpoint":"/"}]}]})");
  // Hashed twice in effect: the joined UUIDs give the disk's serial, and that serial is part of
  // the text hashed for the identifier.
  const std::string serial = SHA256Sum("1111-AAAA+2222-BBBB");
  EXPECT_EQ(
      ID(),
      SHA256Sum(R"({"bios_vendor":"","bios_version":"","bios_date":"","board_name":"",)"
                R"("board_serial":"","board_vendor":"","board_version":"","product_name":"",)"
                R"("product_family":"","product_serial":"","product_uuid":"","product_version":"",)"
                R"("DiskSerial":")" +
                serial + R"("})"));
}

TEST_F(IdentityTest, NoDiskSerialFallsBackToProcessorAndSortedCardLists) {
  // The product fields stay empty, so the record is invalid. The BIOS vendor checks that blanking
  // also applies in the fallback steps, and the angle brackets check the escaping.
  DMI partial;
  partial.BoardName = "B<1>";
  partial.BiosVendor = "dropped";
  PutDMI(partial);
  PutCPUAndCards();
  // The first root-mounted disk has no serial; a later one with a serial
  // does not count.
  LsblkOutput(
      R"({"blockdevices":[{"name":"vda","mountpoint":"/"},{"name":"vdb","serial":"X","mountpoint":"/"}]})");
  // The lists are sorted one by one: product 15BB belongs to vendor 8086 but lines up with 0bda
  // here.
  EXPECT_EQ(
      ID(),
      SHA256Sum(
          R"({"bios_vendor":"","bios_version":"","bios_date":"","board_name":"B\u003c1\u003e",)"
          R"("board_serial":"","board_vendor":"","board_version":"","product_name":"",)"
          R"("product_family":"","product_serial":"","product_uuid":"","product_version":"",)"
          R"("CPU":"AMD EPYC","ProductList":["15BB","8153"],"VendorList":["0bda","8086"],)"
          R"("AddressList":["00:e0:4c:68:00:01","8c:16:45:aa:bb:cc"]})"));
}

TEST_F(IdentityTest, NetworkStepWithoutCardsWritesNullLists) {
  // An existing but empty network directory is a successful read with no cards, so this step is
  // still taken and each empty list is written as null. The unparsable lsblk output rules out the
  // disk step.
  Put("/proc/cpuinfo", "model name : X\ncpu cores : 1\n");
  Dir("/sys/class/net");
  LsblkOutput("not json");
  EXPECT_EQ(
      ID(),
      SHA256Sum(R"({"bios_vendor":"","bios_version":"","bios_date":"","board_name":"",)"
                R"("board_serial":"","board_vendor":"","board_version":"","product_name":"",)"
                R"("product_family":"","product_serial":"","product_uuid":"","product_version":"",)"
                R"("CPU":"X","ProductList":null,"VendorList":null,"AddressList":null})"));
}

TEST_F(IdentityTest, PlatformOnlyNetworkEndsAtMachineID) {
  // Blank files make the DMI read succeed but leave the record invalid.
  PutDMI(DMI{});
  Put("/proc/cpuinfo", "model name : X\ncpu cores : 1\n");
  // The uevent has neither the PCI nor the USB keys used by the other cards. The network list
  // fails on it, so the processor alone does not suffice and the machine-id file is used.
  Interface("end0", "DRIVER=stmmac\nOF_NAME=ethernet\n", "aa:bb\n");
  Put("/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  const std::string id = ID();
  // The file's trailing newline is part of the hashed text, escaped as \n.
  EXPECT_EQ(id, SHA256Sum(R"({"ID":"3d1219c7c4c5404aaa1f6d2a48adfda4\n"})"));

  // Cached: later changes to the machine do not change it.
  Put("/etc/machine-id", "other\n");
  EXPECT_EQ(ID(), id);
}

TEST_F(IdentityTest, MissingMachineIDFailsAndIsNotCached) {
  auto failed = GenMachineID();
  ASSERT_FALSE(failed);
  // The identifier is the one part whose failure fails the whole record.
  auto hw = GetHardware();
  ASSERT_FALSE(hw);

  // An empty file is still readable, and the JSON around it is not empty, so a real hash results.
  // It also shows that the earlier failure was not kept.
  Put("/etc/machine-id", "");
  EXPECT_EQ(ID(), SHA256Sum(R"({"ID":""})"));
}

// Sets up every reader at once and compares all members, so a new member of Hardware has to be
// considered here too.
TEST_F(IdentityTest, GetHardwareBuildsTheWholeRecord) {
  DMI placeholder = kDMI;
  // Makes the record invalid, so the identifier comes from the root disk's serial, while the
  // record itself must still show the value.
  placeholder.ProductUUID = "unknown";
  PutDMI(placeholder);
  PutCPUAndCards();
  Put("/proc/meminfo", "MemTotal:       16093316 kB\n");
  Put("/etc/orrery-version", "[Release]\nVersion=20\nType=Professional\n");
  Put("/etc/hostname", "orrery-pc\n");
  Put("/sys/class/power_supply/BAT0/type", "Battery\n");
  Put("/sys/class/power_supply/BAT0/uevent", "POWER_SUPPLY_NAME=BAT0\n");
  LsblkOutput(kLsblkRootSerial);

  auto hw = GetHardware();
  ASSERT_TRUE(hw) << hw.error().Text();
  Hardware want;
  want.ID = SHA256Sum(
      R"({"bios_vendor":"","bios_version":"","bios_date":"","board_name":"20XWCTO1WW",)"
      R"("board_serial":"L1HF0AB01C","board_vendor":"LENOVO","board_version":"SDK0J40697 WIN",)"
      R"("product_name":"20XWCTO1WW","product_family":"ThinkPad X1 Carbon Gen 9",)"
      R"("product_serial":"PF2ABCDE","product_uuid":"unknown",)"
      R"("product_version":"ThinkPad X1 Carbon Gen 9","DiskSerial":"S4EWNX0R"})");
  want.Hostname = "orrery-pc";
  // Put together from the Type and Version lines of the version file.
  want.OS = "Orrery Professional 20";
  want.CPU = "AMD EPYC";
  want.Laptop = true;
  // The MemTotal figure in kB, taken over unchanged.
  want.Memory = 16093316;
  // 1024 + 2048 = 3072 bytes, divided by 1024.
  want.DiskTotal = 3;
  want.NetworkCardList =
      R"([{"Name":"Intel Corporation I219-V","Vendor":"8086","Product":"15BB","Slot":"pci",)"
      R"("Address":"8c:16:45:aa:bb:cc","IP":"0.0.0.0"},{"Name":"Realtek RTL8153","Vendor":"0bda",)"
      R"("Product":"8153","Slot":"usb","Address":"00:e0:4c:68:00:01","IP":"0.0.0.0"}])";
  want.DiskList =
      R"([{"Name":"sda","Model":"","Serial":"DATA1","Vendor":"","Size":1024,"RootMounted":false},)"
      R"({"Name":"nvme0n1","Model":"","Serial":"S4EWNX0R","Vendor":"","Size":2048,"RootMounted":true}])";
  // BIOS members are included here although the identifier's text blanks them, which shows that
  // the blanking does not touch the cached record.
  want.Dmi = placeholder;
  EXPECT_EQ(*hw, want);

  // The JSON form carries both lists as strings holding JSON text.
  const std::string bytes = Bytes(*hw);
  // The quotes inside the card list are escaped, since the list is a string member and not a
  // nested array.
  EXPECT_TRUE(
      bytes.starts_with(R"({"id":")" + want.ID +
                        R"(","hostname":"orrery-pc","username":"","os":"Orrery Professional 20",)"
                        R"("cpu":"AMD EPYC","laptop":true,"memory":16093316,"disk_total":3,)"
                        R"("network_cards":"[{\"Name\":\"Intel Corporation I219-V\",)"))
      << bytes;
  // The two closing braces end the DMI object and then the record, so DMI is the last member.
  EXPECT_TRUE(bytes.ends_with(R"("product_version":"ThinkPad X1 Carbon Gen 9"}})")) << bytes;
}

// Only the machine-id file is provided. Texts and numbers keep their defaults, but both lists read
// "null" because they are built from an empty vector when their reader fails.
TEST_F(IdentityTest, GetHardwareWithFailingReadersLeavesPartsEmpty) {
  Put("/etc/machine-id", "m\n");
  auto hw = GetHardware();
  ASSERT_TRUE(hw) << hw.error().Text();
  Hardware want;
  want.ID = SHA256Sum(R"({"ID":"m\n"})");
  want.NetworkCardList = "null";
  want.DiskList = "null";
  EXPECT_EQ(*hw, want);
}

// The readers on this machine, with nothing redirected and the real tools.
TEST(RealMachineTest, RecordIsCompleteAndIdentifierStable) {
  test::ScopedEnv root("ORRERY_TEST_ROOT", std::nullopt);
  ResetCaches();
  auto first = GetHardware();
  // Forces the second record to be read afresh; with filled caches the identifiers would match
  // without proving anything.
  ResetCaches();
  auto second = GetHardware();
  // Leaves no facts of the real machine behind for tests that run later in this process.
  ResetCaches();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(first->ID, second->ID);
  EXPECT_EQ(first->ID.size(), 64u);
  EXPECT_EQ(first->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(first->CPU.empty());
  EXPECT_GT(first->Memory, 0);
  // Needs a host where lsblk works and lists at least one disk of nonzero size.
  EXPECT_GT(first->DiskTotal, 0);
  EXPECT_TRUE(first->DiskList.starts_with("[{\"Name\":")) << first->DiskList;
  // A host without cards and one whose network list fails both give "null", so either is accepted.
  EXPECT_TRUE(first->NetworkCardList == "null" ||
              first->NetworkCardList.starts_with("[{\"Name\":"));
  EXPECT_TRUE(first->Username.empty());
  // Compares the disk and network lists too, so the host's devices must not change between the two
  // reads.
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace orrery::hardware
