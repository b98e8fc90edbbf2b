#include "hardware/network.h"

#include <gtest/gtest.h>

#include "hardware/machine_fixture_test.h"

namespace orrery::hardware {
namespace {

constexpr const char* kPCIUEvent =
    "DRIVER=e1000e\nPCI_CLASS=20000\nPCI_ID=8086:15BB\nPCI_SUBSYS_ID=17AA:2292\n"
    "PCI_SLOT_NAME=0000:00:1f.6\nMODALIAS=pci:v00008086d000015BB\n";
constexpr const char* kLspci =
    "Slot:\t00:1f.6\nClass:\tEthernet controller\nVendor:\t Intel Corporation \n"
    "Device:\tEthernet Connection (7) I219-V\nline without separator\nSVendor:\tLenovo\n";

class NetworkTest : public MachineTest {};

// The three cards cover the PCI path and both accepted PRODUCT shapes. "bda/8153/3000" has three
// parts and becomes 0bda:8153, while "x/12d1/1506/102" has four, so its first part is skipped and
// the pair is 12d1:1506.
TEST_F(NetworkTest, PCIAndUSBCardsInNameOrderSkippingVirtualInterfaces) {
  Interface("enp0s31f6", kPCIUEvent, "8c:16:45:aa:bb:cc\n");
  ToolOutput("lspci", "0000:00:1f.6", kLspci);
  Interface("wwan0", "DEVTYPE=usb_interface\nPRODUCT=bda/8153/3000\n", "00:e0:4c:68:00:01\n");
  ToolOutput("lsusb", "0bda:8153",
             "Bus 002 Device 003: ID 0bda:8153 Realtek Semiconductor Corp. RTL8153 Gigabit "
             "Ethernet Adapter\n\n");
  Interface("enx1", "PRODUCT=x/12d1/1506/102\n", "");
  ToolOutput("lsusb", "12d1:1506", "Bus 001 Device 009: ID 12d1:1506\n");
  // Virtual interfaces would fail the list if they were looked at.
  Interface("docker0", "garbage\n", "02:42:00:00:00:01\n");
  // This entry alone marks docker0 as virtual; its "garbage" uevent has neither a PCI slot nor a
  // PRODUCT and would end in an error.
  Dir("/sys/devices/virtual/net/docker0");

  auto list = GetNetworkList();
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<NetworkCard> want = {
      {{"Intel Corporation Ethernet Connection (7) I219-V", "8086", "15BB", "pci"},
       "8c:16:45:aa:bb:cc",
       "0.0.0.0"},
      {{"", "12d1", "1506", "usb"}, "", "0.0.0.0"},
      {{"Realtek Semiconductor Corp. RTL8153 Gigabit Ethernet Adapter", "0bda", "8153", "usb"},
       "00:e0:4c:68:00:01",
       "0.0.0.0"},
  };
  EXPECT_EQ(*list, want);
  EXPECT_EQ(Calls("lspci"), "[-vmm][-s][0000:00:1f.6]\n");
  // The order of the recorded calls shows that enx1 is handled before wwan0, although the test
  // creates them the other way round.
  EXPECT_EQ(Calls("lsusb"), "[-d][12d1:1506]\n[-d][0bda:8153]\n");
}

TEST_F(NetworkTest, IPv4AddressComesFromTheKernel) {
  // The fixture's "lo" is not in its virtual list, so the loopback
  // interface of the machine answers the address request.
  Interface("lo", kPCIUEvent, "00:00:00:00:00:00\n");
  ToolOutput("lspci", "0000:00:1f.6", kLspci);
  auto list = GetNetworkList();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].IP, "127.0.0.1");
  EXPECT_EQ(IPv4Address("orrery-none0"), "0.0.0.0");
  // The name is cut to "lo-with-a-name-", which is no interface either, so the request fails and
  // the zero address remains.
  EXPECT_EQ(IPv4Address("lo-with-a-name-longer-than-15"), "0.0.0.0");
}

// Each row pairs a good eth0 with a faulty eth1, so a valid card read earlier must not turn the
// failure into a partial list. The tool rows fail because the fake finds no answer file for
// "0001:0002" or "0000:09:00.0" and exits with status 1.
TEST_F(NetworkTest, OneBadInterfaceFailsTheList) {
  struct Case {
    const char* name;
    std::optional<std::string> uevent;
    const char* error;  // empty: any
  } cases[] = {
      {"platform device", "DRIVER=stmmac\nOF_NAME=ethernet\n", "invalid uevent format, items < 3"},
      {"PRODUCT with two parts", "PRODUCT=bda/8153\n", "invalid uevent format, items < 3"},
      {"lsusb finds nothing", "PRODUCT=1/2/3\n", "lsusb: exit status 1"},
      {"lspci fails", "PCI_ID=1:2\nPCI_SLOT_NAME=0000:09:00.0\n", "lspci: exit status 1"},
      {"PCI card without PCI_ID", "PCI_SLOT_NAME=0000:00:1f.6\n", "invalid uevent format, PCI_ID"},
      {"no uevent", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Without this the last row, which writes no uevent, would still find the one from the row
    // before.
    Remove("/sys/class/net");
    Interface("eth0", kPCIUEvent, "a\n");
    ToolOutput("lspci", "0000:00:1f.6", kLspci);
    Dir("/sys/class/net/eth1/device");
    if (c.uevent) Put("/sys/class/net/eth1/device/uevent", *c.uevent);
    auto list = GetNetworkList();
    ASSERT_FALSE(list) << c.name;
    if (*c.error) {
      EXPECT_EQ(list.error().Text(), c.error) << c.name;
    }
  }
  // With the directory itself gone, the listing fails, which differs from an empty directory.
  Remove("/sys/class/net");
  EXPECT_FALSE(GetNetworkList());
}

TEST_F(NetworkTest, USBNameIsTheTextAfterTheIdentifierPair) {
  struct Case {
    const char* lsusb;
    const char* want;
  } cases[] = {
      {"Bus 001 Device 002: ID 0bda:8153 Realtek\n", "Realtek"},
      {"Bus 001 Device 002: ID 0bda:8153\n", ""},
      {"no identifier here\n", ""},
      {"ID 0bda:8153 A\nBus 2 ID 0bda:8153 B\n\n\n", "A\nBus 2 ID 0bda:8153 B"},
  };
  Interface("usb0", "PRODUCT=bda/8153/3000\n", "");
  for (const auto& c : cases) {
    // Rewriting the answer is enough to change the next result, since neither the card nor the
    // list is cached.
    ToolOutput("lsusb", "0bda:8153", c.lsusb);
    auto list = GetNetworkList();
    ASSERT_TRUE(list) << c.lsusb;
    EXPECT_EQ((*list)[0].Card.Name, c.want) << c.lsusb;
  }
}

TEST(NetworkListJSONTest, CanonicalFormWithCardKeysInline) {
  EXPECT_EQ(NetworkListJSON({}), "null");
  EXPECT_EQ(
      NetworkListJSON({{{"A & B", "8086", "15bb", "pci"}, "8c:16", "10.0.0.2"}}),
      R"([{"Name":"A \u0026 B","Vendor":"8086","Product":"15bb","Slot":"pci","Address":"8c:16","IP":"10.0.0.2"}])");
}

}  // namespace
}  // namespace orrery::hardware
