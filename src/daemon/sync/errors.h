// The error names of the sync service's own methods (SyncNow, ListVersions,
// ListVersionsPage, Restore, Diff): a caller tells the cases apart by name,
// never by the English text, which stays a sentence for people.
//
// An error is typed where it is born (Typed) and keeps its name through any
// wrapping (Error::Wrap carries the cause's name); anything untyped travels
// as Failed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "bus/errors.h"

namespace orrery::sync::errors {

inline constexpr std::string_view kPrefix = "com.orrery.sync.Error.";

// The service has not finished starting.
inline constexpr std::string_view kNotReady = "com.orrery.sync.Error.NotReady";
inline constexpr std::string_view kNotSignedIn = "com.orrery.sync.Error.NotSignedIn";
// The account's region has no settings synchronisation.
inline constexpr std::string_view kRegionNotSynced = "com.orrery.sync.Error.RegionNotSynced";
// The master switch or the module's switch is off.
inline constexpr std::string_view kSwitchedOff = "com.orrery.sync.Error.SwitchedOff";
// Runs are at least kSyncGap apart.
inline constexpr std::string_view kTooSoon = "com.orrery.sync.Error.TooSoon";
inline constexpr std::string_view kUnknownModule = "com.orrery.sync.Error.UnknownModule";
// Not a version, no such version, no first-sync backup.
inline constexpr std::string_view kUnknownVersion = "com.orrery.sync.Error.UnknownVersion";
// No settings daemon registered the module on this machine.
inline constexpr std::string_view kNoSettingsDaemon = "com.orrery.sync.Error.NoSettingsDaemon";
// Everything else: storage, network, the settings daemon's answer.
inline constexpr std::string_view kFailed = "com.orrery.sync.Error.Failed";

inline Error Typed(std::string_view name, std::string text) {
  Error e(std::move(text));
  e.WithBusName(std::string(name));
  return e;
}

// The name the error travels as.
inline std::string_view NameOf(const Error& e) {
  return e.BusName().starts_with(kPrefix) ? std::string_view(e.BusName()) : kFailed;
}

inline bus::WrapError ToBus(const Error& e) {
  return bus::WrapError{std::string(NameOf(e)), e.Text()};
}

}  // namespace orrery::sync::errors
