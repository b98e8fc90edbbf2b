// The power module's record: locking on screen-off and on sleep.
#pragma once

#include <string>
#include <tuple>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::power {

// Version is a Member and the locks are Settings, so a merge carries a changed lock to the cloud
// but leaves the cloud's version.
struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "power";
  static constexpr std::string_view kTypeName = "power.Data";

  std::string Version;
  bool ScreenBlackLock = false;
  bool SleepLock = false;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    // The tuple's order is the key order of the encoding.
    return std::tuple{Member("version", &Data::Version),
                      Setting("screen_black_lock", &Data::ScreenBlackLock),
                      Setting("sleep_lock", &Data::SleepLock)};
  }
};

}  // namespace orrery::modules::power
