// The sync manager's half of the module switches: the switch set of the
// account signed in at the last load, its file, and the manager's switch
// operations (the bus methods SwitcherSet, SwitcherGet and SwitcherDump
// of the sync service end here). The manager owns one ManagerSwitch for the
// life of the process and reloads it on every login-state change.
//
// Thread-safe: bus dispatch threads and the sync run call it at once; a
// reload replaces the whole set in one step, and a caller keeps using the
// set it started with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/switcher.h"

namespace orrery::sync {

// home/.config/orrery/orrery-sync-daemon/switcher-<user_id>.json
std::string SwitcherFilePath(const std::string& home, std::int64_t user_id);

class ManagerSwitch {
 public:
  // home: HOME as read at process start. user_id: the signed-in account's
  // user ID (0 when nobody is signed in), asked at each load and write.
  // Loads the current account's set.
  ManagerSwitch(std::string home, std::function<std::int64_t()> user_id);

  // Enable, then, when the value changed, WriteFile of the current
  // account's file. Returns whether the value changed; a name that is not a
  // switch fails and changes nothing; a failed write fails the call while
  // the change stays in memory.
  Result<bool> SwitcherSet(std::string_view name, bool value);
  bool SwitcherGet(std::string_view name) const;
  // Both the set's JSON (Bytes).
  Result<std::string> SwitcherDump() const;
  Result<std::string> SwitcherMap() const;

  // Replaces the set with the current account's file (newSwitcher); a
  // damaged file's decoding error is ignored and what decoded is used.
  void loadSwitcher();
  // The switch file of the account signed in now.
  std::string localSwitcherFile() const;

  // The set in use, for a run that consults it many times.
  std::shared_ptr<Switcher> Current() const;

 private:
  const std::string home_;
  const std::function<std::int64_t()> user_id_;

  // Serialises a change with its file write against a reload.
  std::mutex change_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<Switcher> switcher_;  // guarded by mu_ (the pointer, not the set)
};

}  // namespace orrery::sync
