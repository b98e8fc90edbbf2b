// The sound module's record: the sound effects switched on or off.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::audio {

// A nested part, not a module record of its own: it has no kName and does not derive from
// model::Record, and is reached through the optional in Data.
struct soundEffect {
  static constexpr std::string_view kTypeName = "audio.soundEffect";

  // With plain bools starting at false, a switch that was never given cannot be told from one
  // turned off. Only the whole group can be absent.
  bool Enabled = false;
  bool AudioVolumeChange = false;
  bool CameraShutter = false;
  bool CompleteCopy = false;
  bool CompletePrint = false;
  bool DesktopLogin = false;
  bool DesktopLogout = false;
  bool DeviceAdded = false;
  bool DeviceRemoved = false;
  bool DialogErrorCritical = false;
  bool DialogError = false;
  bool DialogErrorSerious = false;
  bool Message = false;
  bool PowerPlug = false;
  bool PowerUnplug = false;
  bool PowerUnplugBatteryLow = false;
  bool ScreenCaptureComplete = false;
  bool ScreenCapture = false;
  bool SuspendResume = false;
  bool SystemShutdown = false;
  bool TrashEmpty = false;
  bool XOrreryAppSentToDesktop = false;

  static constexpr auto Fields() {
    using record::Setting;
    using S = soundEffect;
    // Each switch is listed twice, as a member above and as an entry here, and code that walks
    // Fields() cannot see a member without an entry. The members share one type, so an entry that
    // pairs a key with the wrong member still compiles; check the pair by eye when adding one.
    return std::tuple{Setting("enabled", &S::Enabled),
                      Setting("audio_volume_change", &S::AudioVolumeChange),
                      Setting("camera_shutter", &S::CameraShutter),
                      Setting("complete_copy", &S::CompleteCopy),
                      Setting("complete_print", &S::CompletePrint),
                      Setting("desktop_login", &S::DesktopLogin),
                      Setting("desktop_logout", &S::DesktopLogout),
                      Setting("device_added", &S::DeviceAdded),
                      Setting("device_removed", &S::DeviceRemoved),
                      Setting("dialog_error_critical", &S::DialogErrorCritical),
                      Setting("dialog_error", &S::DialogError),
                      Setting("dialog_error_serious", &S::DialogErrorSerious),
                      Setting("message", &S::Message),
                      Setting("power_plug", &S::PowerPlug),
                      Setting("power_unplug", &S::PowerUnplug),
                      Setting("power_unplug_battery_low", &S::PowerUnplugBatteryLow),
                      Setting("screen_capture_complete", &S::ScreenCaptureComplete),
                      Setting("screen_capture", &S::ScreenCapture),
                      Setting("suspend_resume", &S::SuspendResume),
                      Setting("system_shutdown", &S::SystemShutdown),
                      Setting("trash_empty", &S::TrashEmpty),
                      Setting("x_orrery_app_sent_to_desktop", &S::XOrreryAppSentToDesktop)};
  }
};

// Merge takes each effect on its own. A sub-record missing on one side:
// without a local one nothing changes; without a cache or cloud one the
// local one is taken whole (see record.h).
struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "audio";
  static constexpr std::string_view kTypeName = "audio.Data";

  std::string Version;
  // An empty optional means no sound settings are known, which differs from a present group with
  // all switches off.
  std::optional<soundEffect> SoundEffect;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    // The key soundeffect is one word, unlike the underscored keys inside the group. It is the
    // name of the field in the record, so respelling it would stop stored data from matching.
    return std::tuple{Member("version", &Data::Version),
                      Setting("soundeffect", &Data::SoundEffect)};
  }
};

}  // namespace orrery::modules::audio
