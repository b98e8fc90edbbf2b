// The screensaver module's record.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::screensaver {

// The delays accept whole numbers only: 600 decodes, but 1e3 is refused although its value is
// whole.
struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "screensaver";
  static constexpr std::string_view kTypeName = "screensaver.Data";

  std::string Version;
  // No range narrower than int64 is set here, so negative delays decode as well; code that uses
  // them has to cope with that.
  std::int64_t BatteryDelay = 0;
  std::int64_t LinePowerDelay = 0;
  bool LockScreenAtAwake = false;
  std::string Current;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    return std::tuple{Member("version", &Data::Version),
                      Setting("battery_delay", &Data::BatteryDelay),
                      Setting("line_power_delay", &Data::LinePowerDelay),
                      Setting("lock_screen_at_awake", &Data::LockScreenAtAwake),
                      Setting("current", &Data::Current)};
  }
};

}  // namespace orrery::modules::screensaver
