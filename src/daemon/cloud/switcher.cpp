/*
 * Holds one account's main switch, application switches and last activity time behind a
 * reader-writer lock, with a flag that tells whether a store has anything to write. Loading fills
 * the record from the account's file; a refresh then recomputes the display data from session and
 * whitelist and carries over the user's choices. Methods ending in Locked take no lock themselves:
 * the caller must hold it, because the mutex cannot be taken twice by one thread.
 */
#include "cloud/switcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/file.h"
#include "base/gojson.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/check_shell.h"
#include "cloud/desktop_lang.h"
#include "core/task_channel.h"

namespace orrery::cloud {

namespace {

// The switch file holds a few hundred bytes per application.
constexpr std::size_t kMaxSwitchFile = 4 * 1024 * 1024;

// The switch file; appEnabled is left out when no application is known.
struct SwitchFile {
  // These defaults are what a missing file loads as: time 0, main switch off, no applications.
  std::int64_t LastSyncTime = 0;
  bool Enabled = false;
  std::map<std::string, appState> Apps;

  static constexpr std::string_view kTypeName = "terncloud.Switcher";
  static constexpr auto Fields() {
    using record::Member;
    return std::tuple{Member("lastSyncTime", &SwitchFile::LastSyncTime),
                      Member("enabled", &SwitchFile::Enabled),
                      Member("appEnabled", &SwitchFile::Apps).OmitEmpty()};
  }
};

// What the settings page shows: the main switch and the shown applications.
struct SwitchView {
  // The key for the applications is "apps" here but "appEnabled" in the stored form, so the two
  // texts are not interchangeable.
  bool Enabled = false;
  std::map<std::string, appState> Apps;

  static constexpr std::string_view kTypeName = "terncloud.SwitchView";
  static constexpr auto Fields() {
    return std::tuple{record::Member("enabled", &SwitchView::Enabled),
                      record::Member("apps", &SwitchView::Apps)};
  }
};

}  // namespace

std::string SwitcherFilePath(const std::string& home, const std::string& nexus_id) {
  return home + "/.config/orrery/orrery-sync-daemon/terncloud-switcher-" + nexus_id + ".json";
}

Switcher::Switcher(std::string home, std::function<std::string()> nexus_id)
    : home_(std::move(home)), nexus_id_(std::move(nexus_id)) {}

void Switcher::Load(const std::string& nexus_id) {
  SwitchFile file;
  const std::string path = SwitcherFilePath(home_, nexus_id);
  auto content = ReadWholeFile(path, kMaxSwitchFile);
  if (!content) {
    LOG_DEBUG("Failed to open {}: {}", path, content.error().Text());
  } else if (auto r = record::Unmarshal(*content, file); !r) {
    LOG_ERROR("[Modules] Failed to load terncloud switcher err:{},IsNotExist=false",
              r.error().Text());
  }

  // The file was read and decoded into a local record first, so the lock is held only for the swap
  // and readers see either the old account's values or the new ones, not a mix.
  std::unique_lock lock(locker_);
  // Memory now stands for what was loaded, so a store right after a load writes nothing, even when
  // the file was missing.
  changed_ = false;
  Enabled_ = file.Enabled;
  LastSyncTm_ = file.LastSyncTime;
  AppEnabled_ = std::move(file.Apps);
}

Result<bool> Switcher::Enable(const std::string& name, bool state) {
  std::unique_lock lock(locker_);
  bool changed = false;
  if (name == kMainSwitch) {
    changed = Enabled_ != state;
    Enabled_ = state;
  } else {
    if (!Enabled_) return Fail(kMainSwitchOff);
    auto it = AppEnabled_.find(name);
    // An unknown name adds no entry and is no error; the call returns false, just as for a value
    // that is already set.
    if (it != AppEnabled_.end() && it->second.Enable != state) {
      it->second.Enable = state;
      changed = true;
    }
  }
  if (changed) {
    changed_ = true;
    if (auto r = StoreLocked(); !r) LOG_ERROR("d.StoreSwitcher fail err={}", r.error().Text());
  }
  changed_ = false;
  return changed;
}

bool Switcher::IsEnabled(const std::string& name) const {
  std::shared_lock lock(locker_);
  if (!Enabled_) return false;
  if (name == kMainSwitch) return true;
  auto it = AppEnabled_.find(name);
  return it != AppEnabled_.end() && it->second.Enable;
}

Result<std::string> Switcher::Bytes() const {
  std::shared_lock lock(locker_);
  for (const auto& [path, app] : AppEnabled_) {
    if (app.Show) LOG_DEBUG("switch diaplay_name={}", app.DisplayName);
  }
  // The view is built under the shared lock and copies the entries, so the record itself is not
  // filtered.
  SwitchView view{Enabled_, {}};
  for (const auto& [path, app] : AppEnabled_) {
    if (app.Show) view.Apps.emplace(path, app);
  }
  return record::Marshal(view);
}

std::string Switcher::ToJSON() const {
  std::shared_lock lock(locker_);
  return ToJSONLocked();
}

std::string Switcher::ToJSONLocked() const {
  return record::Marshal(SwitchFile{LastSyncTm_, Enabled_, AppEnabled_});
}

Result<> Switcher::StoreSwitcher() {
  std::unique_lock lock(locker_);
  return StoreLocked();
}

Result<> Switcher::StoreLocked() {
  // The account is asked for while locker_ is held, so the callback must not call back into this
  // switcher: it would wait for a lock its own thread holds.
  return WriteFileLocked(SwitcherFilePath(home_, nexus_id_ ? nexus_id_() : ""));
}

Result<> Switcher::WriteFile(const std::string& path) {
  std::unique_lock lock(locker_);
  return WriteFileLocked(path);
}

Result<> Switcher::WriteFileLocked(const std::string& path) {
  // Success also covers the case of nothing to write, so a caller cannot conclude from it that the
  // file exists.
  if (!changed_) return {};
  const std::string data = ToJSONLocked();
  const auto slash = path.rfind('/');
  // A path without a slash, or with its only slash at the front, has no directory to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(path.substr(0, slash)); !r) return r;
  }
  if (auto r = WriteFileAtomic(path, data, 0644); !r) return r;
  // Cleared only after the write succeeded; the early returns above leave the flag set.
  changed_ = false;
  return {};
}

Result<> Switcher::SetLastSyncTime(std::int64_t unix_seconds) {
  std::unique_lock lock(locker_);
  LastSyncTm_ = unix_seconds;
  changed_ = true;
  return StoreLocked();
}

std::int64_t Switcher::LastSyncTm() const {
  std::shared_lock lock(locker_);
  return LastSyncTm_;
}

bool Switcher::Enabled() const {
  std::shared_lock lock(locker_);
  return Enabled_;
}

std::map<std::string, appState> Switcher::Apps() const {
  // The map is returned as a copy made under the lock, so the caller can walk it while switches
  // change.
  std::shared_lock lock(locker_);
  return AppEnabled_;
}

void Switcher::ResetApps() {
  std::unique_lock lock(locker_);
  // changed_ is left alone on purpose of the file: setting it here would let the next store write
  // the emptied list over the saved switches.
  AppEnabled_.clear();
}

void Switcher::ApplyRefresh(const std::map<std::string, appState>& fresh) {
  std::unique_lock lock(locker_);
  // Building a new map is what drops applications missing from fresh, together with their Enable;
  // one that is listed again later starts switched off.
  std::map<std::string, appState> apps;
  for (const auto& [path, app] : fresh) {
    appState next = app;
    auto old = AppEnabled_.find(path);
    // The Enable in fresh is ignored. The current value is read here, under the lock, so a switch
    // flipped while the check commands ran is kept.
    next.Enable = old != AppEnabled_.end() && old->second.Enable;
    apps.emplace(path, std::move(next));
  }
  AppEnabled_ = std::move(apps);
  // Set without comparing old and new, so each refresh writes the file.
  changed_ = true;
  if (auto r = StoreLocked(); !r) LOG_ERROR("StoreSwitcher fail err={}", r.error().Text());
}

void RefreshSwitcher(Switcher& switcher, SessionAccess* sess, const WhiteList& whitelist) {
  if (!sess) {
    LOG_DEBUG("d.sess.Token() fail err=no session");
    switcher.ResetApps();
    return;
  }
  // The token's text is not used; only whether the session can give one decides if the refresh
  // goes on.
  if (auto token = sess->Token(); !token) {
    LOG_DEBUG("d.sess.Token() fail err={}", token.error().Text());
    switcher.ResetApps();
    return;
  }
  const std::string nexus_id = sess->NexusID();
  if (nexus_id.empty()) {
    LOG_DEBUG("d.sess.NexusID is empty");
    switcher.ResetApps();
    return;
  }

  const char* env_lang = std::getenv("LANGUAGE");
  const std::string lang = env_lang ? env_lang : "";
  const auto allow = config::Get()->CheckShellAllowList;

  // Check commands and desktop files are read before the switch lock is
  // taken, so readers of the switches never wait for a child process.
  std::map<std::string, appState> fresh;
  for (const auto& [path, item] : whitelist.Snapshot().List) {
    // The check runs for hidden applications too, since ShowSwitcher is combined with its result
    // only further down.
    const bool ok = DoCheck(item.CheckShell, allow);
    std::string display;
    if (!item.LangPath.empty() && !lang.empty()) {
      display = Lang(item.LangPath, lang);
    } else {
      LOG_INFO("无法翻译 v.LangPath={},lang={}", item.LangPath, lang);
    }
    // Covers both a skipped translation and one that came back empty: an item named "paint" is
    // then shown as "Paint".
    if (display.empty()) display = UpperFirst(item.Name);
    LOG_DEBUG(
        "BinPath:[{}], CheckShell:[{}], result:[{}], IconPath:[{}],displayName:[{}],lang:[{}]",
        item.BinPath, item.CheckShell, ok, item.IconPath, display, lang);
    // The false for Enable is a placeholder that ApplyRefresh replaces. Show needs both the
    // whitelist's wish and a passed check.
    fresh[path] = appState{display, item.Name, false, item.ShowSwitcher && ok, item.IconPath};
  }
  switcher.ApplyRefresh(fresh);
  // Posted after the new switches are installed and the lock is released, so whoever handles the
  // message can read them at once.
  core::Post(core::MsgRefreshSwitcher, nexus_id);
}

std::int64_t loadSwitcher(Switcher& switcher, SessionAccess* sess, const WhiteList& whitelist) {
  // The load has to come first: the refresh takes each Enable from memory, and without it the
  // choices of the account loaded before would be carried over.
  switcher.Load(sess ? sess->NexusID() : std::string());
  const std::int64_t last = switcher.LastSyncTm();
  RefreshSwitcher(switcher, sess, whitelist);
  return last;
}

}  // namespace orrery::cloud
