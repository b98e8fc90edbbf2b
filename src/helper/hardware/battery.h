// Batteries from /sys/class/power_supply.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orrery::hardware {

struct Battery {
  std::string Name;
  std::string Model;
  std::string Manufacturer;
  std::string Serial;
  std::string Technology;
  std::string DesignCapacity;
  std::string CurrentCapacity;

  bool operator==(const Battery&) const = default;
};

// Every power supply whose "type" reads "Battery", described by its uevent
// file; an unreadable uevent fails the list.
Result<std::vector<Battery>> GetBatteryList();

}  // namespace orrery::hardware
