// The machine's hardware record and its stable identifier.
#pragma once

#include <string>

#include "base/error.h"
#include "hardware/hardware.h"

namespace orrery::hardware {

// SHA-256 of data as 64 lowercase hexadecimal characters; empty data gives
// an empty text.
std::string SHA256Sum(std::string_view data);

// The machine identifier: SHA256Sum of a canonical JSON text built from the
// most stable facts that can be read, tried in this order:
//   1. the DMI record, when valid (DMIValid);
//   2. the twelve DMI members plus "DiskSerial", the serial of the first
//      root-mounted disk, when it has one;
//   3. the twelve DMI members plus "CPU", "ProductList", "VendorList" and
//      "AddressList" of the network cards (each list sorted), when the
//      processor and the network list can be read;
//   4. {"ID": content of /etc/machine-id, trailing newline included}.
// The BIOS members are blanked in every DMI-based text, so firmware updates
// keep the identifier; a DMI record that cannot be read counts as all-empty.
// Fails only when step 4 cannot read /etc/machine-id. Cached once non-empty.
Result<std::string> GenMachineID();

// The whole record: OS and host name, processor, memory, disks, network
// cards, batteries and DMI, each left empty when its reader fails, and the
// machine identifier, whose failure alone fails the record. Username is
// left empty for the session daemon to fill.
Result<Hardware> GetHardware();

}  // namespace orrery::hardware
