// Shared helpers of the hardware readers: the "key=value" and "key: value"
// line formats of sysfs and /proc and the card part of a network interface.
// Files, processes and digests have their homes in base/.
//
// Paths given to these functions are used as they are; callers pass them
// through SystemPath() where they start from a fixed system directory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orrery::hardware {

// The card part of a network interface.
struct CardInfo {
  std::string Name;
  std::string Vendor;
  std::string Product;
  std::string Slot;  // "pci" or "usb"

  bool operator==(const CardInfo&) const = default;
};

// A sysfs uevent file: one "KEY=VALUE" per line, split at the first "=".
using UEvent = std::map<std::string, std::string>;

// The content of a file with every trailing newline removed.
Result<std::string> ReadFileContent(const std::string& path);

// Reads a uevent file. Lines without "=" are skipped.
Result<UEvent> NewUEvent(const std::string& path);

// Reads key/value lines (split at the first sep, key and value trimmed) and
// keeps the value of every wanted key, a later line overwriting an earlier
// one. Without read_all it stops once every key has been seen. Fails with
// "not found all keys" unless every key was seen. A line longer than 64 KiB
// ends the reading.
Result<std::map<std::string, std::string>> ProcGetByKey(const std::string& file,
                                                        std::string_view sep,
                                                        const std::vector<std::string>& keys,
                                                        bool read_all);

// The card part from the uevent file of an interface's device: a PCI card
// (PCI_SLOT_NAME present) is named by lspci, anything else is taken as a USB
// card and named by lsusb.
Result<CardInfo> NewCardInfo(const std::string& uevent_path);

// The card name in lspci -vmm output: "<Vendor> <Device>" of its
// "Key: value" lines (either may be empty).
std::string LspciName(std::string_view output);
// The card name in lsusb output: what follows "ID <vendor:product> ".
std::string LsusbName(std::string_view output);

// Splits text into lines at "\n" (a final line without newline included).
// Stops before the first line longer than 64 KiB.
std::vector<std::string_view> Lines(std::string_view text);

}  // namespace orrery::hardware
