// The user's application switches: a main switch for the whole cloud service
// and one switch per whitelisted application with the display data that a
// settings interface shows, plus the time of the last cloud activity. Kept
// per account in
//   $HOME/.config/orrery/orrery-sync-daemon/terncloud-switcher-<NexusID>.json
// and written only after a change. While the main switch is off every
// application switch reads as off and none can be changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/record.h"
#include "cloud/session_access.h"
#include "cloud/whitelist.h"

namespace orrery::cloud {

inline constexpr const char* kMainSwitch = "enabled";
inline constexpr const char* kMainSwitchOff = "the main switcher is off";

// One application's switch and display data.
struct appState {
  std::string DisplayName;
  std::string Name;
  bool Enable = false;
  bool Show = false;
  std::string Icon;
  bool operator==(const appState&) const = default;

  static constexpr std::string_view kTypeName = "terncloud.appState";
  static constexpr auto Fields() {
    using record::Member;
    using R = appState;
    return std::tuple{Member("display_name", &R::DisplayName), Member("name", &R::Name),
                      Member("enable", &R::Enable), Member("show", &R::Show),
                      Member("icon", &R::Icon)};
  }
};

// The switch file of an account below home.
std::string SwitcherFilePath(const std::string& home, const std::string& nexus_id);

class Switcher {
 public:
  // home: HOME of the process; nexus_id: the account whose file StoreSwitcher
  // writes (asked at each write, so it follows the session).
  Switcher(std::string home, std::function<std::string()> nexus_id);
  Switcher(const Switcher&) = delete;
  Switcher& operator=(const Switcher&) = delete;

  // Replaces the whole record with the account's file: main switch off, time
  // 0 and no applications when the file cannot be read; a file that does not
  // decode is logged and used as far as it decoded.
  void Load(const std::string& nexus_id);

  // Sets the main switch ("enabled") or an application's switch. Returns
  // whether the value changed; fails with kMainSwitchOff for an application
  // while the main switch is off. A change is written to the file (a write
  // failure is only logged).
  Result<bool> Enable(const std::string& name, bool state);
  bool IsEnabled(const std::string& name) const;

  // The dump form {"enabled":..,"apps":{..}} with only shown applications.
  Result<std::string> Bytes() const;

  // The stored form of the whole record.
  std::string ToJSON() const;

  // Writes the file of the current account when something changed.
  Result<> StoreSwitcher();
  Result<> WriteFile(const std::string& path);

  Result<> SetLastSyncTime(std::int64_t unix_seconds);
  std::int64_t LastSyncTm() const;
  bool Enabled() const;
  std::map<std::string, appState> Apps() const;

  // Sign-out: forget the applications in memory; the file stays.
  void ResetApps();

  // Installs freshly computed display data for every whitelisted
  // application (keeping each existing enable), drops applications that are
  // no longer listed and writes the file.
  void ApplyRefresh(const std::map<std::string, appState>& fresh);

 private:
  Result<> StoreLocked();
  Result<> WriteFileLocked(const std::string& path);
  std::string ToJSONLocked() const;

  const std::string home_;
  const std::function<std::string()> nexus_id_;

  mutable std::shared_mutex locker_;
  bool changed_ = false;                        // guarded by locker_
  std::int64_t LastSyncTm_ = 0;                 // guarded by locker_
  bool Enabled_ = false;                        // guarded by locker_
  std::map<std::string, appState> AppEnabled_;  // guarded by locker_
};

// Rebuilds the application switches from the whitelist: display names from
// the desktop files in the language of $LANGUAGE, check commands run
// (only those in CheckShellAllowList), removed applications dropped; then
// writes the file and posts MsgRefreshSwitcher. Without a session token or
// NexusID the applications are only forgotten in memory.
void RefreshSwitcher(Switcher& switcher, SessionAccess* sess, const WhiteList& whitelist);

// Loads the session account's switch file and refreshes it; returns the
// file's last activity time for the service's LastSyncTime.
std::int64_t loadSwitcher(Switcher& switcher, SessionAccess* sess, const WhiteList& whitelist);

}  // namespace orrery::cloud
