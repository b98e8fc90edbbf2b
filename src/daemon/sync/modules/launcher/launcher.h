// The launcher module's record.
#pragma once

#include <string>
#include <tuple>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::launcher {

// Carries the launcher's two settings and a version, leaving all decoding, comparison, merging and
// encoding to the Record base.
struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "launcher";
  static constexpr std::string_view kTypeName = "launcher.Data";

  std::string Version;
  std::string DisplayMode;
  // A document without this key reads as false, so it compares equal to one that says false.
  bool Fullscreen = false;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    return std::tuple{Member("version", &Data::Version),
                      Setting("display_mode", &Data::DisplayMode),
                      Setting("fullscreen", &Data::Fullscreen)};
  }
};

}  // namespace orrery::modules::launcher
