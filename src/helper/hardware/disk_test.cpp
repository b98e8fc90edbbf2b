/*
 * Checks how lsblk's JSON becomes Disk records, and how those are written back as JSON. Most tests
 * feed literal text straight to ParseDiskList and need no machine. The DiskCommandTest cases
 * instead go through GetDiskList with a fake lsblk supplied by the fixture, which covers the
 * arguments passed and the handling of a failing command.
 */
#include "hardware/disk.h"
#include "hardware/identity.h"

#include <gtest/gtest.h>

#include "hardware/machine_fixture_test.h"
#include "hardware/utils.h"

namespace orrery::hardware {
namespace {

// Root on an LVM volume inside the second partition; the first partition
// has no children, so the search passes over it.
constexpr const char* kLvmRoot = R"({"blockdevices":[
 {"name":"nvme0n1","serial":"S4EWNX0R","type":"disk","size":512110190592,"vendor":null,
  "model":"Samsung SSD 970","mountpoint":null,"uuid":null,"children":[
   {"name":"nvme0n1p1","type":"part","size":536870912,"mountpoint":"/boot/efi","uuid":"A1B2-C3D4"},
   {"name":"nvme0n1p2","type":"part","size":511571426304,"mountpoint":null,"uuid":"pv-uuid","children":[
     {"name":"vg-root","type":"lvm","size":100,"mountpoint":"/","uuid":"root-uuid"}]}]}]})";

// The first partition carries a volume of its own, so the search ends in
// its subtree and never reaches the root under the second partition.
constexpr const char* kLvmBlockedByFirstPartition = R"({"blockdevices":[
 {"name":"sda","serial":"WD-1","type":"disk","size":"1000","children":[
   {"name":"sda1","type":"part","mountpoint":null,"children":[
     {"name":"vg-swap","type":"lvm","mountpoint":"[SWAP]"}]},
   {"name":"sda2","type":"part","mountpoint":null,"children":[
     {"name":"vg-root","type":"lvm","mountpoint":"/"}]}]}]})";

// Covers the three ways the search ends: root found in a nested volume, root hidden behind an
// earlier subtree, and root on the device itself.
TEST(ParseDiskListTest, RootMountSearch) {
  auto lvm = ParseDiskList(kLvmRoot);
  ASSERT_TRUE(lvm) << lvm.error().Text();
  // The null vendor is read as an empty text, and "/" is found two levels below the disk.
  EXPECT_EQ(
      *lvm,
      (std::vector<Disk>{{"nvme0n1", "Samsung SSD 970", "S4EWNX0R", "", 512110190592, true}}));

  auto blocked = ParseDiskList(kLvmBlockedByFirstPartition);
  ASSERT_TRUE(blocked) << blocked.error().Text();
  // The size arrives here as the text "1000" and still gives the number 1000.
  EXPECT_EQ(*blocked, (std::vector<Disk>{{"sda", "", "WD-1", "", 1000, false}}));

  // The device's own mount point is enough; its child at /boot is not needed. The rom device shows
  // that no type is filtered out and that a null size is accepted.
  auto direct = ParseDiskList(R"({"blockdevices":[{"name":"vda","mountpoint":"/","children":[
      {"name":"vda1","mountpoint":"/boot"}]},{"name":"sr0","type":"rom","size":null}]})");
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->size(), 2u);
  EXPECT_TRUE((*direct)[0].RootMounted);
  EXPECT_FALSE((*direct)[1].RootMounted);
  EXPECT_EQ((*direct)[1].Name, "sr0");
}

// Pins which UUIDs enter the substitute serial and when it is used at all.
TEST(ParseDiskListTest, SerialFromChildUUIDs) {
  // The null UUID leaves no stray "+" behind, and the grandchild's "deeper" is left out since only
  // direct children count.
  auto two = ParseDiskList(R"({"blockdevices":[{"name":"sdb","serial":"","children":[
      {"name":"sdb1","uuid":"1111-AAAA"},{"name":"sdb2","uuid":null},
      {"name":"sdb3","uuid":"2222-BBBB","children":[{"name":"x","uuid":"deeper"}]}]}]})");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0].Serial, SHA256Sum("1111-AAAA+2222-BBBB"));
  EXPECT_EQ((*two)[0].Serial.size(), 64u);

  // Without any UUID the joined text is empty, and SHA256Sum maps that to an empty serial, not to
  // a hash. GenMachineID relies on this to pass over such a disk.
  auto none = ParseDiskList(
      R"({"blockdevices":[{"name":"loop0","serial":null,"children":[{"name":"p"}]}]})");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].Serial, "");

  auto kept = ParseDiskList(
      R"({"blockdevices":[{"name":"sdc","serial":"REAL","children":[{"uuid":"u"}]}]})");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0].Serial, "REAL");
}

// Numbers are truncated towards zero, so 12.7 gives 12, while a text must be a plain decimal, so
// "12.7" in quotes gives 0. 1e300 does not fit 64 bits and also gives 0 instead of an error.
TEST(ParseDiskListTest, SizeTable) {
  struct Case {
    const char* size;
    std::int64_t want;
  } cases[] = {
      {"274877906944", 274877906944},
      {"\"4096\"", 4096},
      {"1.9e3", 1900},
      {"12.7", 12},
      {"\"12.7\"", 0},
      {"\"\"", 0},
      {"null", 0},
      {"true", 0},
      {"1e300", 0},
  };
  for (const auto& c : cases) {
    auto got =
        ParseDiskList(std::string(R"({"blockdevices":[{"name":"d","size":)") + c.size + "}]}");
    ASSERT_TRUE(got) << c.size;
    EXPECT_EQ((*got)[0].Size, c.want) << c.size;
  }
}

// Wrong types fail the whole parse, even deep in a child, while absent or null parts are accepted.
// A null device still counts as a disk with empty fields, hence two disks in the row with null.
TEST(ParseDiskListTest, MalformedOutputTable) {
  struct Case {
    const char* text;
    bool ok;
    size_t disks;
  } cases[] = {
      {"", false, 0},
      {"lsblk: unknown column", false, 0},
      {R"({"blockdevices":[{"name":"sda")", false, 0},
      {R"([1,2])", false, 0},
      {R"({"blockdevices":{"name":"sda"}})", false, 0},
      {R"({"blockdevices":[{"name":7}]})", false, 0},
      {R"({"blockdevices":[{"name":"sda","children":"none"}]})", false, 0},
      {R"({"blockdevices":[{"name":"sda","children":[{"mountpoint":5}]}]})", false, 0},
      {R"({"blockdevices":["sda"]})", false, 0},
      {R"({})", true, 0},
      {R"({"blockdevices":null})", true, 0},
      {R"({"blockdevices":[null,{"name":"sda","extra":{"a":1}}]})", true, 2},
      {"{\"blockdevices\":[{\"name\":\"bad\xff\"}]}", true, 1},
  };
  for (const auto& c : cases) {
    auto got = ParseDiskList(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->size(), c.disks) << c.text;
    }
  }
  // The single byte 0xFF becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(ParseDiskList("{\"blockdevices\":[{\"model\":\"bad\xff\"}]}")->front().Model,
            "bad\xEF\xBF\xBD");
}

TEST(DiskListJSONTest, CanonicalForm) {
  EXPECT_EQ(DiskListJSON({}), "null");
  EXPECT_EQ(
      DiskListJSON({{"sda", "WDC <x>", "S1", "ATA", 1000, true}, {"sr0", "", "", "", 0, false}}),
      R"([{"Name":"sda","Model":"WDC \u003cx\u003e","Serial":"S1","Vendor":"ATA","Size":1000,)"
      R"("RootMounted":true},{"Name":"sr0","Model":"","Serial":"","Vendor":"","Size":0,"RootMounted":false}])");
}

class DiskCommandTest : public MachineTest {};

TEST_F(DiskCommandTest, RunsLsblkWithItsArgumentsAndParsesCombinedOutput) {
  LsblkOutput(kLvmRoot);
  auto list = GetDiskList();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(Calls("lsblk"), "[-J][-bno][NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID]\n");

  // ParseDiskList would accept this empty list, so the failure must come from running the command.
  LsblkOutput(R"({"blockdevices":[]})", 1);
  EXPECT_FALSE(GetDiskList());

  // A warning on standard error is part of the text parsed, so it fails it.
  Put("/bin/lsblk", "#!/bin/sh\necho 'lsblk: warning' >&2\necho '{\"blockdevices\":[]}'\n");
  EXPECT_FALSE(GetDiskList());
}

}  // namespace
}  // namespace orrery::hardware
