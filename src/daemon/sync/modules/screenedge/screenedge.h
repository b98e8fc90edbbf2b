// The screen-edge module's record: the action of each hot corner.
#pragma once

#include <string>
#include <tuple>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::screenedge {

// The corners are separate Settings and merge one by one: a right_top changed here goes to the
// cloud while its differing left_top stays.
struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "screen_edge";
  static constexpr std::string_view kTypeName = "screenedge.Data";

  // Strings cannot be absent: a missing corner decodes as "" and is written back as "".
  std::string Version;
  std::string LeftBottom;
  std::string LeftTop;
  std::string RightBottom;
  std::string RightTop;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    return std::tuple{Member("version", &Data::Version), Setting("left_bottom", &Data::LeftBottom),
                      Setting("left_top", &Data::LeftTop),
                      Setting("right_bottom", &Data::RightBottom),
                      Setting("right_top", &Data::RightTop)};
  }
};

}  // namespace orrery::modules::screenedge
