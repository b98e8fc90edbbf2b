/*
 * Pins, as whole strings, the exact text that Bytes gives for a Hardware value and ObjectWriter
 * gives for lists, so a change in member order, escaping or spacing fails a test.
 */
#include "hardware/hardware_json.h"

#include <gtest/gtest.h>

namespace orrery::hardware {
namespace {

TEST(HardwareJSONTest, BytesIsTheCanonicalFormByteForByte) {
  Hardware hw;
  hw.ID = "0f";
  hw.Hostname = "a<b>&c";
  hw.Username = "quote\" back\\slash";
  hw.OS = "line\nret\rtab\tctl\x01\x1f";
  hw.CPU = "sep\u2028par\u2029 é 中";
  hw.Laptop = true;
  hw.Memory = -1;
  hw.DiskTotal = 9223372036854775807;
  hw.NetworkCardList = "null";
  hw.DiskList = R"([{"Name":"sda"}])";
  hw.Dmi.BiosVendor =
      "bad\xff\xfe"
      "end";
  hw.Dmi.ProductVersion = "\x7f";
  EXPECT_EQ(
      Bytes(hw),
      R"({"id":"0f","hostname":"a\u003cb\u003e\u0026c","username":"quote\" back\\slash",)"
      R"("os":"line\nret\rtab\tctl\u0001\u001f","cpu":"sep\u2028par\u2029 é 中","laptop":true,)"
      R"("memory":-1,"disk_total":9223372036854775807,"network_cards":"null",)"
      R"("disk_list":"[{\"Name\":\"sda\"}]","dmi":{"bios_vendor":"bad\ufffd\ufffdend",)"
      R"("bios_version":"","bios_date":"","board_name":"","board_serial":"","board_vendor":"",)"
      R"("board_version":"","product_name":"","product_family":"","product_serial":"",)"
      "\"product_uuid\":\"\",\"product_version\":\"\x7f\"}}");
}

TEST(HardwareJSONTest, ObjectWriterListsAndOrder) {
  std::string out;
  // An empty list is written as null, and z stays before a because members keep the order of the
  // calls.
  ObjectWriter(out).Open().StringList("z", {}).StringList("a", {"x", "<"}).Bool("f", false).Close();
  EXPECT_EQ(out, R"({"z":null,"a":["x","\u003c"],"f":false})");
}

}  // namespace
}  // namespace orrery::hardware
