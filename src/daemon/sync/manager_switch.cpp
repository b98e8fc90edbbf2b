/*
 * Keeps the current switch set behind a shared pointer. Readers copy the pointer under mu_ and use
 * the set after releasing it, while reloads and changes take turns under change_mu_, always locked
 * before mu_.
 */
#include "sync/manager_switch.h"

namespace orrery::sync {

std::string SwitcherFilePath(const std::string& home, std::int64_t user_id) {
  return home + "/.config/orrery/orrery-sync-daemon/switcher-" + std::to_string(user_id) + ".json";
}

ManagerSwitch::ManagerSwitch(std::string home, std::function<std::int64_t()> user_id)
    : home_(std::move(home)), user_id_(std::move(user_id)) {
  // Calls user_id_ right away, so the callback must already work during construction.
  loadSwitcher();
}

std::string ManagerSwitch::localSwitcherFile() const {
  // Without a callback the ID is 0, giving switcher-0.json.
  return SwitcherFilePath(home_, user_id_ ? user_id_() : 0);
}

void ManagerSwitch::loadSwitcher() {
  std::lock_guard change(change_mu_);
  auto loaded = newSwitcher(localSwitcherFile());
  std::shared_ptr<Switcher> set = std::move(loaded.set);
  // Taken only after the file is loaded, so Current() never waits for disk.
  std::lock_guard lock(mu_);
  switcher_ = std::move(set);
}

std::shared_ptr<Switcher> ManagerSwitch::Current() const {
  std::lock_guard lock(mu_);
  return switcher_;
}

Result<bool> ManagerSwitch::SwitcherSet(std::string_view name, bool value) {
  // A reload between the change and its file write would drop the change
  // from memory and file alike.
  std::lock_guard change(change_mu_);
  auto set = Current();
  auto changed = set->Enable(name, value);
  if (!changed) return changed;
  // Setting a switch to the value it already has writes no file.
  if (!*changed) return false;
  if (auto w = set->WriteFile(localSwitcherFile()); !w) return Fail(w.error());
  return true;
}

bool ManagerSwitch::SwitcherGet(std::string_view name) const { return Current()->IsEnabled(name); }

Result<std::string> ManagerSwitch::SwitcherDump() const { return Current()->Bytes(); }

Result<std::string> ManagerSwitch::SwitcherMap() const { return Current()->Bytes(); }

}  // namespace orrery::sync
