// The settings-sync switches of one account: the master switch "enabled"
// and one switch per settings module, all off unless the account's file
// says otherwise. Kept in
//   $HOME/.config/orrery/orrery-sync-daemon/switcher-<user ID>.json
// as one JSON object of the twelve names in table order. (The cloud
// service's application switches are another file and another type, in
// cloud/switcher.h.)
//
// Thread-safe: reads take the lock shared, changes exclusively. The file
// is written whole (temporary file renamed over it), so a reader or a crash
// never sees a part of it; writes are serialised, so the last one written
// holds every change made before it was encoded.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orrery::sync {

class Switcher {
 public:
  // The switch names in file order.
  static constexpr std::array<std::string_view, 12> kNames = {
      "enabled",     "appearance", "background",  "dock",        "launcher", "network",
      "peripherals", "power",      "screen_edge", "screensaver", "audio",    "updater"};

  Switcher() = default;
  Switcher(const Switcher&) = delete;
  Switcher& operator=(const Switcher&) = delete;

  // Sets a switch; returns whether its value changed. A name that is not a
  // switch fails with "invalid Switcher name: <name>" and changes nothing.
  Result<bool> Enable(std::string_view name, bool value);
  // False for a name that is not a switch.
  bool IsEnabled(std::string_view name) const;
  // {"enabled":..,"appearance":..,...,"updater":..} in table order.
  Result<std::string> Bytes() const;
  // Writes the set to path (parent directories made with mode 0755, the
  // file with mode 0644) when a change is pending since the last write;
  // otherwise does nothing. A failed write is returned; the change stays in
  // memory and is not pending any more.
  Result<> WriteFile(const std::string& path);
  // Takes every switch of other that differs from this set's.
  void Fixed(const Switcher& other);

  // Each switch set in the JSON object text over this set (not a change to
  // write): names match exactly or else without regard to case, unknown
  // names are ignored, a member that is not a boolean is skipped with an
  // error, and text that is not valid JSON stops at the error, keeping what
  // was set before it. The first error is returned.
  Result<> Decode(std::string_view text);

 private:
  static int Index(std::string_view name);
  std::string BytesLocked() const;

  mutable std::shared_mutex locker_;
  std::array<bool, kNames.size()> values_{};  // guarded by locker_
  bool changed_ = false;                      // guarded by locker_
  std::mutex write_mu_;                       // held across encode and write
};

// The switch set stored at path: all off when the file cannot be read
// (logged at debug level) or holds no switches. The decoding error of a
// damaged file is returned beside the set, which holds what decoded.
struct LoadedSwitcher {
  std::unique_ptr<Switcher> set;
  Result<> error;
};
LoadedSwitcher newSwitcher(const std::string& path);

}  // namespace orrery::sync
