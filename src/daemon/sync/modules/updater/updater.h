// The updater module's record.
#pragma once

#include <string>
#include <tuple>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::updater {

// Plain bools cannot tell absent from false. A local document without auto_clean, merged against a
// cache that has it true, counts as switched off here and sets the cloud's to false.
struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "updater";
  static constexpr std::string_view kTypeName = "updater.Data";

  std::string Version;
  bool AutoClean = false;
  bool AutoCheckUpdates = false;
  bool AutoDownloadUpdates = false;
  bool SmartMirrorEnabled = false;
  bool SourceCheckEnabled = false;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    // A key renamed here would leave stored values under the old name as unknown members.
    return std::tuple{Member("version", &Data::Version),
                      Setting("auto_clean", &Data::AutoClean),
                      Setting("auto_check_updates", &Data::AutoCheckUpdates),
                      Setting("auto_download_updates", &Data::AutoDownloadUpdates),
                      Setting("smart_mirror_enabled", &Data::SmartMirrorEnabled),
                      Setting("source_check_enabled", &Data::SourceCheckEnabled)};
  }
};

}  // namespace orrery::modules::updater
