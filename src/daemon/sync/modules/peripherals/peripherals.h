// The peripherals module's record: scrolling direction of mouse and
// touchpad.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::peripherals {

struct Mouse {
  static constexpr std::string_view kTypeName = "peripherals.Mouse";
  bool NaturalScroll = false;
  static constexpr auto Fields() {
    return std::tuple{record::Setting("natural_scroll", &Mouse::NaturalScroll)};
  }
};

struct Touchpad {
  static constexpr std::string_view kTypeName = "peripherals.Touchpad";
  bool NaturalScroll = false;
  static constexpr auto Fields() {
    return std::tuple{record::Setting("natural_scroll", &Touchpad::NaturalScroll)};
  }
};

// A sub-record missing on one side merges as in audio: without a local one
// nothing changes; without a cache or cloud one the local one is taken.
struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "peripherals";
  static constexpr std::string_view kTypeName = "peripherals.Data";

  std::string Version;
  std::optional<peripherals::Mouse> Mouse;
  std::optional<peripherals::Touchpad> Touchpad;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    return std::tuple{Member("version", &Data::Version), Setting("mouse", &Data::Mouse),
                      Setting("touchpad", &Data::Touchpad)};
  }
};

}  // namespace orrery::modules::peripherals
