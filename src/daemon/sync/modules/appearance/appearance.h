// The appearance module's record.
#pragma once

#include <string>
#include <tuple>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::appearance {

// Values are plain members, not optionals, so a setting that was never given looks the same as an
// empty string or a size of 0.
struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "appearance";
  static constexpr std::string_view kTypeName = "appearance.Data";

  double FontSize = 0;
  std::string Gtk;
  std::string Icon;
  std::string Cursor;
  std::string FontStandard;
  std::string FontMonospace;
  std::string Version;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    // The choice between Setting and Member decides what ForLog may print: version stays readable
    // because it is a Member, and a theme or font name moved to Member would appear in the log in
    // clear text.
    return std::tuple{Setting("font_size", &Data::FontSize),
                      Setting("gtk", &Data::Gtk),
                      Setting("icon", &Data::Icon),
                      Setting("cursor", &Data::Cursor),
                      Setting("font_standard", &Data::FontStandard),
                      Setting("font_monospace", &Data::FontMonospace),
                      Member("version", &Data::Version)};
  }

  // Logs both records (values masked) before comparing.
  bool Equal(const model::DataIFC& other) const override;
};

}  // namespace orrery::modules::appearance
