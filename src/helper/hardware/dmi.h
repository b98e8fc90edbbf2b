// Firmware facts from /sys/class/dmi/id.
#pragma once

#include "base/error.h"
#include "hardware/hardware.h"

namespace orrery::hardware {

// Reads the twelve DMI files (trailing newlines removed, invalid UTF-8 bytes
// replaced by U+FFFD); unreadable files leave their field empty. Fails with
// "get dmi failure" when not one file could be read. Cached once it succeeds.
Result<DMI> GetDMI();

// Whether the product fields identify the machine: ProductUUID,
// ProductSerial, ProductFamily and ProductName are all non-empty and none is
// "unknown", "none" or "null" in any case.
bool DMIValid(const DMI& dmi);

}  // namespace orrery::hardware
