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
#include "core/json_fields.h"
#include "core/task_channel.h"

namespace orrery::terncloud {

namespace jsonf = core::jsonf;
namespace {

constexpr const char* kRecord = "terncloud.Switcher";
constexpr const char* kAppRecord = "terncloud.appState";
// The switch file holds a few hundred bytes per application.
constexpr std::size_t kMaxSwitchFile = 4 * 1024 * 1024;

void AppendAppState(std::string& out, const appState& a) {
  bool first = true;
  out += '{';
  jsonf::Key(out, first, "display_name");
  gojson::AppendString(out, a.DisplayName);
  jsonf::Key(out, first, "name");
  gojson::AppendString(out, a.Name);
  jsonf::Key(out, first, "enable");
  out += a.Enable ? "true" : "false";
  jsonf::Key(out, first, "show");
  out += a.Show ? "true" : "false";
  jsonf::Key(out, first, "icon");
  gojson::AppendString(out, a.Icon);
  out += '}';
}

void AppendApps(std::string& out, const std::map<std::string, appState>& apps, bool shown_only) {
  out += '{';
  bool first = true;
  for (const auto& [path, app] : apps) {
    if (shown_only && !app.Show) continue;
    jsonf::Key(out, first, path);
    AppendAppState(out, app);
  }
  out += '}';
}

// Decodes what it can of one application entry; the first error is kept.
void DecodeAppState(const nlohmann::json& v, appState& a, Result<>& r) {
  auto keep = [&r](Result<> x) {
    if (r && !x) r = std::move(x);
  };
  if (v.is_null()) return;
  if (!v.is_object()) {
    keep(Fail(jsonf::TypeError(v, "Switcher.appEnabled", kAppRecord)));
    return;
  }
  keep(jsonf::String(v, "display_name", kAppRecord, a.DisplayName));
  keep(jsonf::String(v, "name", kAppRecord, a.Name));
  keep(jsonf::Bool(v, "enable", kAppRecord, a.Enable));
  keep(jsonf::Bool(v, "show", kAppRecord, a.Show));
  keep(jsonf::String(v, "icon", kAppRecord, a.Icon));
}

}  // namespace

std::string SwitcherFilePath(const std::string& home, const std::string& nexus_id) {
  return home + "/.config/orrery/orrery-sync-daemon/terncloud-switcher-" + nexus_id + ".json";
}

Switcher::Switcher(std::string home, std::function<std::string()> nexus_id)
    : home_(std::move(home)), nexus_id_(std::move(nexus_id)) {}

void Switcher::Load(const std::string& nexus_id) {
  bool enabled = false;
  std::int64_t last = 0;
  std::map<std::string, appState> apps;

  const std::string path = SwitcherFilePath(home_, nexus_id);
  auto content = ReadWholeFile(path, kMaxSwitchFile);
  if (!content) {
    LOG_DEBUG("Failed to open {}: {}", path, content.error().Text());
  } else {
    Result<> r;
    auto keep = [&r](Result<> x) {
      if (r && !x) r = std::move(x);
    };
    auto doc = json::Parse(*content).value_or(nlohmann::json::value_t::discarded);
    if (doc.is_discarded()) {
      keep(Fail("invalid character in switch file " + path));
    } else if (!doc.is_object()) {
      keep(Fail(jsonf::TypeError(doc, kRecord, kRecord)));
    } else {
      keep(jsonf::Int64(doc, "lastSyncTime", kRecord, last));
      keep(jsonf::Bool(doc, "enabled", kRecord, enabled));
      if (const auto* m = jsonf::Member(doc, "appEnabled"); m && !m->is_null()) {
        if (!m->is_object()) {
          keep(Fail(jsonf::TypeError(*m, "Switcher.appEnabled", "map[string]terncloud.appState")));
        } else {
          for (auto it = m->begin(); it != m->end(); ++it) {
            DecodeAppState(it.value(), apps[it.key()], r);
          }
        }
      }
    }
    if (!r) {
      LOG_ERROR("[Modules] Failed to load terncloud switcher err:{},IsNotExist=false",
                r.error().Text());
    }
  }

  std::unique_lock lock(locker_);
  changed_ = false;
  Enabled_ = enabled;
  LastSyncTm_ = last;
  AppEnabled_ = std::move(apps);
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
  std::string out = "{\"enabled\":";
  out += Enabled_ ? "true" : "false";
  out += ",\"apps\":";
  AppendApps(out, AppEnabled_, true);
  out += '}';
  return out;
}

std::string Switcher::ToJSON() const {
  std::shared_lock lock(locker_);
  return ToJSONLocked();
}

std::string Switcher::ToJSONLocked() const {
  std::string out = "{\"lastSyncTime\":" + std::to_string(LastSyncTm_) + ",\"enabled\":";
  out += Enabled_ ? "true" : "false";
  if (!AppEnabled_.empty()) {
    out += ",\"appEnabled\":";
    AppendApps(out, AppEnabled_, false);
  }
  out += '}';
  return out;
}

Result<> Switcher::StoreSwitcher() {
  std::unique_lock lock(locker_);
  return StoreLocked();
}

Result<> Switcher::StoreLocked() {
  return WriteFileLocked(SwitcherFilePath(home_, nexus_id_ ? nexus_id_() : ""));
}

Result<> Switcher::WriteFile(const std::string& path) {
  std::unique_lock lock(locker_);
  return WriteFileLocked(path);
}

Result<> Switcher::WriteFileLocked(const std::string& path) {
  if (!changed_) return {};
  const std::string data = ToJSONLocked();
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(path.substr(0, slash)); !r) return r;
  }
  if (auto r = WriteFileAtomic(path, data, 0644); !r) return r;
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
  std::shared_lock lock(locker_);
  return AppEnabled_;
}

void Switcher::ResetApps() {
  std::unique_lock lock(locker_);
  AppEnabled_.clear();
}

void Switcher::ApplyRefresh(const std::map<std::string, appState>& fresh) {
  std::unique_lock lock(locker_);
  std::map<std::string, appState> apps;
  for (const auto& [path, app] : fresh) {
    appState next = app;
    auto old = AppEnabled_.find(path);
    next.Enable = old != AppEnabled_.end() && old->second.Enable;
    apps.emplace(path, std::move(next));
  }
  AppEnabled_ = std::move(apps);
  changed_ = true;
  if (auto r = StoreLocked(); !r) LOG_ERROR("StoreSwitcher fail err={}", r.error().Text());
}

void RefreshSwitcher(Switcher& switcher, SessionAccess* sess, const WhiteList& whitelist) {
  if (!sess) {
    LOG_DEBUG("d.sess.Token() fail err=no session");
    switcher.ResetApps();
    return;
  }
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
    const bool ok = DoCheck(item.CheckShell, allow);
    std::string display;
    if (!item.LangPath.empty() && !lang.empty()) {
      display = Lang(item.LangPath, lang);
    } else {
      LOG_INFO("无法翻译 v.LangPath={},lang={}", item.LangPath, lang);
    }
    if (display.empty()) display = UpperFirst(item.Name);
    LOG_DEBUG(
        "BinPath:[{}], CheckShell:[{}], result:[{}], IconPath:[{}],displayName:[{}],lang:[{}]",
        item.BinPath, item.CheckShell, ok, item.IconPath, display, lang);
    fresh[path] = appState{display, item.Name, false, item.ShowSwitcher && ok, item.IconPath};
  }
  switcher.ApplyRefresh(fresh);
  core::Post(core::MsgRefreshSwitcher, nexus_id);
}

std::int64_t loadSwitcher(Switcher& switcher, SessionAccess* sess, const WhiteList& whitelist) {
  switcher.Load(sess ? sess->NexusID() : std::string());
  const std::int64_t last = switcher.LastSyncTm();
  RefreshSwitcher(switcher, sess, whitelist);
  return last;
}

}  // namespace orrery::terncloud
