// DMI, processor, memory and battery readers against fixture trees.
#include <gtest/gtest.h>

#include "hardware/battery.h"
#include "hardware/cpu.h"
#include "hardware/dmi.h"
#include "hardware/machine_fixture_test.h"
#include "hardware/memory.h"

namespace orrery::hardware {
namespace {

// The fixture clears the caches when a test starts and ends, but not between rows inside one test;
// loops over cached readers have to do that themselves.
class ReadersTest : public MachineTest {};

TEST_F(ReadersTest, DMIReadsEachFileAndFailsOnlyWhenNoneIsReadable) {
  // The files written next must be picked up by the second call, so this failure must not stay in
  // the cache.
  auto none = GetDMI();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "get dmi failure");

  Put("/sys/class/dmi/id/product_name", "ThinkPad X1\n\n");
  Put("/sys/class/dmi/id/bios_date", "01/02/2024\n");
  // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
  // the \xff escape.
  Put("/sys/class/dmi/id/board_serial",
      "bad\xff"
      "byte\n");
  auto dmi = GetDMI();
  ASSERT_TRUE(dmi) << dmi.error().Text();
  // Fields whose files do not exist stay at their defaults, so comparing the whole struct also
  // proves that missing files leave no text behind. The invalid byte 0xFF becomes U+FFFD, three
  // bytes in UTF-8.
  DMI want;
  want.ProductName = "ThinkPad X1";
  want.BiosDate = "01/02/2024";
  want.BoardSerial =
      "bad\xEF\xBF\xBD"
      "byte";
  EXPECT_EQ(*dmi, want);

  // Cached once read: a change on disk is not seen by this process.
  Put("/sys/class/dmi/id/product_name", "Other\n");
  EXPECT_EQ(GetDMI()->ProductName, "ThinkPad X1");
}

// Every row spoils one field of a record that is valid by itself, so the verdict depends on that
// field alone. Placeholders must match the entire text: "None" and "NONE" are refused, but "none "
// with a trailing space passes.
TEST(DMIValidTest, PlaceholderTable) {
  DMI good;
  good.ProductUUID = "4c4c4544-0042";
  good.ProductSerial = "PF1ABCDE";
  good.ProductFamily = "ThinkPad";
  good.ProductName = "20XW";
  EXPECT_TRUE(DMIValid(good));
  struct Case {
    // A pointer to member lets each row choose the field it overwrites.
    std::string DMI::*field;
    const char* value;
    bool valid;
  } cases[] = {
      {&DMI::ProductSerial, "None", false},
      {&DMI::ProductSerial, "NONE", false},
      {&DMI::ProductUUID, "Unknown", false},
      {&DMI::ProductFamily, "null", false},
      {&DMI::ProductName, "", false},
      {&DMI::ProductSerial, "To Be Filled By O.E.M.", true},
      {&DMI::ProductSerial, "none ", true},
      {&DMI::BoardSerial, "", true},  // only the product fields count
  };
  for (const auto& c : cases) {
    DMI d = good;
    d.*c.field = c.value;
    EXPECT_EQ(DMIValid(d), c.valid) << '"' << c.value << '"';
  }
}

// The rows cover different name and count keys. "cpu cores" uses its first value, 8 rather than 9,
// while "processor" lines give a number plus one: 0, 1 and 3 make 4, not 3. When "many" fails to
// parse, the reader moves on to another key pair and yields Y with 5 + 1 = 6.
TEST_F(ReadersTest, CPUKeyPairsTable) {
  struct Case {
    const char* name;
    const char* cpuinfo;
    std::optional<CPU> want;
  } cases[] = {
      {"x86",
       "processor\t: 0\nmodel name\t: AMD EPYC\ncpu cores\t: 8\nprocessor\t: 1\ncpu cores\t: 9\n",
       CPU{"AMD EPYC", 8}},
      {"s390", "cpus detected   : 4\ncpu model : z15\n", CPU{"z15", 4}},
      {"mips", "processor : 0\ncpu model : Loongson-3A\nprocessor : 1\nprocessor : 3\n",
       CPU{"Loongson-3A", 4}},
      {"arm", "Processor : ARMv7 rev 4\nprocessor : 0\nprocessor : 1\n", CPU{"ARMv7 rev 4", 2}},
      {"bad count falls through",
       "model name : X\ncpu cores : many\nprocessor : 5\nProcessor : Y\n", CPU{"Y", 6}},
      {"nothing usable", "model name : X\nflags : fpu\n", std::nullopt},
      {"count not decimal anywhere", "model name : X\ncpu cores : ?\nprocessor : a\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A successful result is cached, so without the reset every later row would get the first
    // row's processor.
    ResetCaches();
    Put("/proc/cpuinfo", c.cpuinfo);
    auto got = NewCPU();
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

// MemTotal need not be the first line or carry a unit. A value that is not a number and a missing
// key both count as failures.
TEST_F(ReadersTest, MemoryTable) {
  struct Case {
    const char* meminfo;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"MemTotal:       24683548 kB\nMemFree: 1 kB\n", 24683548},
      {"MemFree: 1 kB\nMemTotal:   1024\n", 1024},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemFree: 1 kB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Otherwise the 24683548 read in the first row would answer the remaining ones.
    ResetCaches();
    Put("/proc/meminfo", c.meminfo);
    auto got = GetMemoryList();
    if (c.want) {
      ASSERT_TRUE(got) << c.meminfo;
      EXPECT_EQ(*got, (std::vector<Memory>{{*c.want}}));
    } else {
      EXPECT_FALSE(got) << c.meminfo;
    }
  }
}

// AC is left out by its type, and hid-mouse by the trailing space in "Battery ". The mouse has no
// uevent either, so treating it as a battery would fail the list.
TEST_F(ReadersTest, BatteriesAreSuppliesOfTypeBattery) {
  Put("/sys/class/power_supply/AC/type", "Mains\n");
  Put("/sys/class/power_supply/AC/uevent", "POWER_SUPPLY_NAME=AC\n");
  Put("/sys/class/power_supply/BAT0/type", "Battery\n");
  Put("/sys/class/power_supply/BAT0/uevent",
      "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_MODEL_NAME=5B10W13975\nPOWER_SUPPLY_CHARGE_FULL_DESIGN="
      "5000\n");
  Put("/sys/class/power_supply/hid-mouse/type", "Battery \n");  // not exactly "Battery"
  auto list = GetBatteryList();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "BAT0");
  EXPECT_EQ((*list)[0].Model, "5B10W13975");
  EXPECT_EQ((*list)[0].DesignCapacity, "5000");

  // One battery without a uevent fails the whole list, even though BAT0 is still readable. No
  // cache reset is needed here, which shows that the earlier successful list was not kept.
  Put("/sys/class/power_supply/BAT1/type", "Battery");  // no uevent
  EXPECT_FALSE(GetBatteryList());
  Remove("/sys/class/power_supply");
  EXPECT_FALSE(GetBatteryList());
}

}  // namespace
}  // namespace orrery::hardware
