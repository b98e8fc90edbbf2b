// Block devices as lsblk lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orrery::hardware {

struct Disk {
  std::string Name;
  std::string Model;
  std::string Serial;
  std::string Vendor;
  std::int64_t Size = 0;  // bytes
  bool RootMounted = false;

  bool operator==(const Disk&) const = default;
};

// Runs "lsblk -J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID"
// and parses its combined output with ParseDiskList.
Result<std::vector<Disk>> GetDiskList();

// One disk per top-level device of lsblk's JSON, in order, whatever its type.
// A disk is root-mounted when it or, searching its children, a partition or
// volume below it is mounted at "/". A disk without a serial gets the
// SHA256Sum of its direct children's UUIDs joined with "+". Fails on text
// that is not lsblk's JSON form.
Result<std::vector<Disk>> ParseDiskList(std::string_view lsblk_output);

// The list's canonical JSON text; an empty list is "null".
std::string DiskListJSON(const std::vector<Disk>& disks);

}  // namespace orrery::hardware
