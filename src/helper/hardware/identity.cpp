/*
 * Combines the single readers of this directory into a machine identifier and a full hardware
 * record. ComputeMachineID walks a chain of fallbacks, builds a JSON text from the first source
 * that works and hashes it; GenMachineID caches the result. GetHardware calls the readers one
 * after the other, tolerates their failures and asks for the identifier last.
 */
#include "hardware/identity.h"
#include "base/digest.h"
#include "base/file.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "base/paths.h"
#include "hardware/battery.h"
#include "hardware/cache.h"
#include "hardware/cpu.h"
#include "hardware/disk.h"
#include "hardware/dmi.h"
#include "hardware/hardware_json.h"
#include "hardware/memory.h"
#include "hardware/network.h"
#include "hardware/os_release.h"
#include "hardware/utils.h"

namespace orrery::hardware {

std::string SHA256Sum(std::string_view data) {
  return data.empty() ? std::string() : SHA256Hex(data);
}
namespace {

OnceCache<std::string>& IDCache() {
  static OnceCache<std::string> cache;
  return cache;
}

// The hash covers this exact text, so renaming or reordering a member would change the identifier
// of the machines that use this step.
std::string DiskText(const DMI& dmi, const std::string& serial) {
  std::string out;
  ObjectWriter w(out);
  w.Open();
  AppendDMIMembers(w, dmi);
  w.String("DiskSerial", serial).Close();
  return out;
}

std::string NetworkText(const DMI& dmi, const CPU& cpu, const std::vector<NetworkCard>& cards) {
  std::vector<std::string> products, vendors, addresses;
  for (const auto& c : cards) {
    products.push_back(c.Card.Product);
    vendors.push_back(c.Card.Vendor);
    addresses.push_back(c.Address);
  }
  // Sorting makes the text independent of the order in which cards are listed. The lists are
  // sorted separately, so entries at the same index need not belong to the same card.
  std::sort(products.begin(), products.end());
  std::sort(vendors.begin(), vendors.end());
  std::sort(addresses.begin(), addresses.end());
  std::string out;
  ObjectWriter w(out);
  w.Open();
  AppendDMIMembers(w, dmi);
  w.String("CPU", cpu.Name)
      .StringList("ProductList", products)
      .StringList("VendorList", vendors)
      .StringList("AddressList", addresses)
      .Close();
  return out;
}

Result<std::string> ComputeMachineID() {
  auto read = GetDMI();
  if (read && DMIValid(*read)) {
    // The BIOS members are cleared on a copy, so the cached record that GetHardware returns keeps
    // them.
    DMI dmi = *read;
    dmi.BiosVendor.clear();
    dmi.BiosVersion.clear();
    dmi.BiosDate.clear();
    return SHA256Sum(DMIJSON(dmi));
  }
  DMI dmi = read.value_or(DMI{});
  dmi.BiosVendor.clear();
  dmi.BiosVersion.clear();
  dmi.BiosDate.clear();

  if (auto disks = GetDiskList(); disks) {
    // Only the first root-mounted disk is considered. If it has no serial, the search moves on to
    // the network step, not to another disk.
    auto root =
        std::find_if(disks->begin(), disks->end(), [](const Disk& d) { return d.RootMounted; });
    if (root != disks->end() && !root->Serial.empty())
      return SHA256Sum(DiskText(dmi, root->Serial));
  }

  auto cpu = NewCPU();
  if (cpu) {
    // An empty card list still counts as success and is hashed; only a failed read falls through
    // to the file.
    if (auto cards = GetNetworkList(); cards) return SHA256Sum(NetworkText(dmi, *cpu, *cards));
  }

  auto content = ReadWholeFile(SystemPath("/etc/machine-id"));
  if (!content) return Fail(std::move(content.error()));
  std::string text;
  ObjectWriter(text).Open().String("ID", *content).Close();
  return SHA256Sum(text);
}

}  // namespace

Result<std::string> GenMachineID() {
  // The cache's lock is held while ComputeMachineID runs, and that takes the DMI and CPU caches'
  // locks in turn. Those readers must therefore never call GenMachineID, or they would deadlock.
  return IDCache().Get(ComputeMachineID, [](const std::string& id) { return !id.empty(); });
}

Result<Hardware> GetHardware() {
  Hardware hw;
  std::tie(hw.OS, hw.Hostname) = GetOsAndHostname();
  if (auto cpu = NewCPU(); cpu) hw.CPU = cpu->Name;
  // Only the first memory entry is used; further entries are not added up.
  if (auto memory = GetMemoryList(); memory && !memory->empty())
    hw.Memory = memory->front().Capacity;
  if (auto dmi = GetDMI(); dmi) hw.Dmi = *dmi;

  auto cards = GetNetworkList();
  hw.NetworkCardList = NetworkListJSON(cards ? *cards : std::vector<NetworkCard>{});

  auto disks = GetDiskList();
  std::int64_t total = 0;
  if (disks) {
    // Wraps like the unsigned sum instead of overflowing on absurd sizes.
    for (const auto& d : *disks) {
      total = static_cast<std::int64_t>(static_cast<std::uint64_t>(total) +
                                        static_cast<std::uint64_t>(d.Size));
    }
  }
  // Bytes to KiB, rounded down once after summing: disks of 1024 and 2048 bytes give 3.
  hw.DiskTotal = total / 1024;
  hw.DiskList = DiskListJSON(disks ? *disks : std::vector<Disk>{});

  auto batteries = GetBatteryList();
  hw.Laptop = batteries && !batteries->empty();

  // Disk lists are not cached, so a computation that reaches the disk step runs lsblk a second
  // time.
  auto id = GenMachineID();
  if (!id) return Fail(std::move(id.error()));
  hw.ID = std::move(*id);
  return hw;
}

void ResetCaches() {
  internal::ResetDMICache();
  internal::ResetCPUCache();
  internal::ResetMemoryCache();
  internal::ResetMachineIDCache();
}

namespace internal {
void ResetMachineIDCache() { IDCache().Reset(); }
}  // namespace internal

}  // namespace orrery::hardware
