// The block-device list the helper reads from lsblk's JSON output: a
// decoder that recurses into children. A list that decodes must encode into
// the hardware record's text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hardware/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  if (auto disks = orrery::hardware::ParseDiskList(out)) {
    (void)orrery::hardware::DiskListJSON(*disks);
  }
  return 0;
}
