// The dock module's record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::dock {

// Carries the dock's settings as a plain value whose behaviour comes from the Record base. That
// base decodes, compares, merges and encodes by way of Fields(), so a new setting has to be added
// there too. Until it is, its JSON key is kept among the undescribed members in extra_.
struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "dock";
  static constexpr std::string_view kTypeName = "dock.Data";

  // Each plugin's settings: free JSON by setting name, or null.
  using PluginSettings = std::optional<std::map<std::string, nlohmann::json>>;

  std::string Version;
  std::uint32_t IconSize = 0;
  std::uint32_t WindowSizeEfficient = 0;
  std::uint32_t WindowSizeFashion = 0;
  std::string DisplayMode;
  std::string HideMode;
  std::string Position;
  // Null and an empty list stay distinct through the optional. Merge takes the list whole: with
  // cache [a], local [a, b] and cloud [a, c], the result is [a, b].
  std::optional<std::vector<std::string>> DockedApps;
  std::optional<std::map<std::string, PluginSettings>> Plugins;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    return std::tuple{Member("version", &Data::Version),
                      Setting("icon_size", &Data::IconSize),
                      Setting("window_size_efficient", &Data::WindowSizeEfficient),
                      Setting("window_size_fashion", &Data::WindowSizeFashion),
                      Setting("display_mode", &Data::DisplayMode),
                      Setting("hide_mode", &Data::HideMode),
                      Setting("position", &Data::Position),
                      Setting("docked_apps", &Data::DockedApps),
                      Setting("plugins", &Data::Plugins)};
  }
};

}  // namespace orrery::modules::dock
