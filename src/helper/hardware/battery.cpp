/*
 * Builds one Battery record per battery directory of the kernel's power supply class. The
 * directory listing drives a loop that filters on the type file, loads the uevent as a key map and
 * copies fields out of it through First. A key the firmware does not report leaves its field empty
 * instead of failing the call.
 */
#include "hardware/battery.h"
#include "base/file.h"

#include "base/paths.h"
#include "hardware/utils.h"

namespace orrery::hardware {
namespace {

// The first of the keys that the uevent holds; batteries report energy
// (µWh) or charge (µAh) depending on the firmware.
std::string First(const UEvent& ev, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (auto it = ev.find(k); it != ev.end()) return it->second;
  }
  return {};
}

}  // namespace

Result<std::vector<Battery>> GetBatteryList() {
  const std::string dir = SystemPath("/sys/class/power_supply");
  auto names = ListDir(dir);
  if (!names) return Fail(std::move(names.error()));
  std::vector<Battery> out;
  for (const auto& name : *names) {
    const std::string supply = dir + "/" + name;
    // A supply whose type cannot be read is skipped just like a mains adapter, so it never fails
    // the list.
    auto type = ReadFileContent(supply + "/type");
    if (!type || *type != "Battery") continue;
    auto ev = NewUEvent(supply + "/uevent");
    if (!ev) return Fail(std::move(ev.error()));
    Battery b;
    b.Name = First(*ev, {"POWER_SUPPLY_NAME"});
    b.Model = First(*ev, {"POWER_SUPPLY_MODEL_NAME"});
    b.Manufacturer = First(*ev, {"POWER_SUPPLY_MANUFACTURER"});
    b.Serial = First(*ev, {"POWER_SUPPLY_SERIAL_NUMBER"});
    b.Technology = First(*ev, {"POWER_SUPPLY_TECHNOLOGY"});
    // The energy key wins when both exist. The unit is not recorded, so the text alone does not
    // tell µWh from µAh.
    b.DesignCapacity =
        First(*ev, {"POWER_SUPPLY_ENERGY_FULL_DESIGN", "POWER_SUPPLY_CHARGE_FULL_DESIGN"});
    b.CurrentCapacity = First(*ev, {"POWER_SUPPLY_ENERGY_NOW", "POWER_SUPPLY_CHARGE_NOW"});
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace orrery::hardware
