// The sync manager: the settings daemons' module registrations and one
// synchronisation run over all of them.
//
// Settings daemons register their modules (name, unique bus name, object
// path). A run reads each registered, enabled module over the shared session
// bus (com.orrery.sync.Config Get), compares it with the module's cloud
// object named by the index and with the local cache in the keyring, and
// downloads, uploads, merges or does nothing; the new cloud versions are
// recorded in the index object.
//
// Durable sync state: each module's cache item (keyring) holds, besides
// what was last applied here and its version, the base that merge started
// from and an upload that no index is known to name yet (its version and
// base). An upload counts as synced only once an index names it; until
// then the next run names it (the index still names its base) or merges
// its changes (the upload against its base) into what the index names now.
// A cache that cannot be read for another reason than "not found" skips
// the module for the run: the local settings stay as they are.
//
// The index commit and the argument for it are in commit.cpp.
//
// History and restore: ListVersions lists the versions of a module kept in
// the store (and this machine's first-sync backup); Restore makes one of
// them the module's current version the way a local change becomes one:
// uploaded as a new version, applied through the module's Set, cached, and
// named in the index with the same optimistic concurrency.
//
// First-sync backup: when a module's first sync on this machine (no cache)
// applies the cloud's record over settings that differ from it, the
// settings it replaces are kept first in
//   <state_dir>/backups/<user ID>/<module>.json   (mode 0600, directories 0700)
// written atomically, never uploaded and never logged. The first backup of
// an account and module stays; later first syncs (a lost cache) keep it.
// A backup that cannot be written stops that module's apply (error 1010).
//
// Threads: Register and the switch operations come from bus dispatch
// threads while a run may be in progress; Sync runs on one task, never two
// at a time; Restore waits for a run in progress and runs alone as well.
// Module data is never logged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "bus/connection.h"
#include "keyring/local_cache.h"
#include "sync/manager_switch.h"
#include "sync/modules/model/data_ifc.h"
#include "sync/storage/cloud.h"
#include "sync/storage/token_source.h"

namespace orrery::sync {

// Sync state code: 0 none (not signed in), 100 running, 200 done, or one of
// the error codes.
class StateType {
 public:
  constexpr StateType(std::int32_t v = 0) : v_(v) {}  // NOLINT: a code is a StateType
  constexpr operator std::int32_t() const { return v_; }
  // "Synchronizing" for 100, "Synchronized" for 200, empty otherwise.
  std::string Message() const;

 private:
  std::int32_t v_;
};

inline constexpr StateType kStateNone{0};
inline constexpr StateType kStateRunning{100};
inline constexpr StateType kStateDone{200};
inline constexpr StateType kErrConnect{1004};
inline constexpr StateType kErrIndexUpload{1005};
inline constexpr StateType kErrIndexRead{1006};
inline constexpr StateType kErrIndexInvalid{1007};
inline constexpr StateType kErrModuleUpload{1008};
inline constexpr StateType kErrModuleRead{1009};
inline constexpr StateType kErrModuleApply{1010};
inline constexpr StateType kErrModuleGet{1011};
inline constexpr StateType kErrModuleInvalid{1012};

inline constexpr const char* kIndexKey = "index";
inline constexpr const char* kConfigInterface = "com.orrery.sync.Config";
// Limit of one Get or Set call to a settings daemon.
inline constexpr std::chrono::seconds kConfigCallTimeout{25};
// Index writes of one run before it gives up with 1005, its state kept.
inline constexpr int kCommitRounds = 4;
// The version name of this machine's first-sync backup of a module.
inline constexpr const char* kBackupVersion = "before-first-sync";
// Largest backup file that is read back.
inline constexpr std::size_t kMaxBackupBytes = 64 * 1024 * 1024;
// The metadata name under which a module version keeps the name of the
// machine that uploaded it.
inline constexpr std::string_view kMachineMetadata = "machine";

struct SyncError {
  std::int32_t Code = 0;  // a StateType
  std::string Module;
  std::string Message;

  static constexpr std::string_view kTypeName = "SyncError";
  static constexpr auto Fields() {
    using record::Member;
    return std::tuple{Member("code", &SyncError::Code), Member("module", &SyncError::Module),
                      Member("message", &SyncError::Message)};
  }
  // {"code":1011,"module":"dock","message":"..."}
  std::string Error() const { return record::Marshal(*this); }
  Result<> Unmarshal(std::string_view text) { return record::Unmarshal(text, *this); }
};

// The cloud index: the current version of every module's object. Two
// members follow the modules when they are known (readers that do not know
// them pass them by): "base", the version of the index this one was made
// from, and "merged", for an index a commit wrote to fold other writes in,
// the comma-separated versions of the writes whose changes it adds to its
// base (see commit.cpp).
struct ModuleIndex {
  std::string Appearance, Audio, Background, Dock, Launcher, Network, Peripherals, Power,
      ScreenEdge, Screensaver, Updater;
  std::string Base;
  std::string Merged;

  // The modules first, in the index's key order, then the two members that
  // follow them when known.
  static constexpr std::string_view kTypeName = "ModuleIndex";
  static constexpr auto Fields() {
    using record::Member;
    using R = ModuleIndex;
    return std::tuple{
        Member("appearance", &R::Appearance),    Member("audio", &R::Audio),
        Member("background", &R::Background),    Member("dock", &R::Dock),
        Member("launcher", &R::Launcher),        Member("network", &R::Network),
        Member("peripherals", &R::Peripherals),  Member("power", &R::Power),
        Member("screen_edge", &R::ScreenEdge),   Member("screensaver", &R::Screensaver),
        Member("updater", &R::Updater),          Member("base", &R::Base).OmitEmpty(),
        Member("merged", &R::Merged).OmitEmpty()};
  }
  static constexpr std::size_t kModules = 11;
  // The module names, in the index's key order.
  static const std::array<std::string_view, kModules> kNames;

  // The version of that module, empty for any other name.
  std::string Get(std::string_view name) const;
  // Assigns the version when it differs; false for a name without a field.
  bool Update(std::string_view name, const std::string& version);
  std::string Bytes() const { return record::Marshal(*this); }
  Result<> Unmarshal(std::string_view text) { return record::Unmarshal(text, *this); }

 private:
  const std::string* field(std::string_view name) const;
};

static_assert(std::tuple_size_v<decltype(ModuleIndex::Fields())> == ModuleIndex::kModules + 2);
inline const std::array<std::string_view, ModuleIndex::kModules> ModuleIndex::kNames = [] {
  std::array<std::string_view, kModules> names{};
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((i < kModules ? void(names[i++] = f.key) : void()), ...);
      },
      Fields());
  return names;
}();

// What a run did to the data of a module that synchronised: its settings
// went up (kUploaded), the cloud's came down (kApplied), both sides' edits
// were merged and went up (kMerged), or nothing moved.
enum class Outcome { kUnchanged, kUploaded, kApplied, kMerged };

// What the last run did with one module: 200 synchronised (data moved or
// not), 0 not synchronised (switched off, or no settings), or the error
// code with its text; for a module that synchronised, what moved.
struct ModuleResult {
  std::string Module;
  StateType Code;
  std::string Message;
  std::int64_t Time = 0;  // Unix seconds of the run
  Outcome What = Outcome::kUnchanged;
};

// One version of a module as ListVersions reports it.
struct ModuleVersion {
  std::string Version;       // a store version, or kBackupVersion
  std::int64_t Time = 0;     // Unix seconds: from the version, or the backup's writing
  std::int64_t Size = 0;     // bytes
  bool Current = false;      // the version the index names
  std::string Machine = {};  // the machine that uploaded it, when the store says
};

// One setting that differs between this machine and a version: its name
// (nested members joined with "."), and its value on each side as compact
// JSON, empty where that side lacks it.
struct SettingChange {
  std::string Setting;
  std::string Local;
  std::string Version;
  bool operator==(const SettingChange&) const = default;
};

// The settings in which two records (JSON documents) differ: objects are
// followed member by member and arrays of objects item by item ("apps.0.id");
// anything else compares whole. Where hide is true for a setting, its values
// are shown as their SHA-256 digest ("sha256:" and 12 hex digits), so that a
// secret is seen to change without being shown.
std::vector<SettingChange> DiffSettings(const nlohmann::json& local, const nlohmann::json& version,
                                        bool (*hide)(std::string_view setting));

template <typename T>
using SyncResult = tl::expected<T, SyncError>;

struct ModuleBusInfo {
  std::string ServiceName;
  std::string Path;
};

// How many old versions the store keeps (retention.h).
struct Retention {
  static constexpr std::int64_t kDefaultVersions = 100;
  static constexpr std::int64_t kDefaultDays = 30;
  std::int64_t keep_versions = kDefaultVersions;
  std::int64_t keep_days = kDefaultDays;

  bool Off() const { return keep_versions <= 0 || keep_days <= 0; }
};
// Pruning runs at most this often (and in the first run after start-up).
inline constexpr std::chrono::hours kPruneInterval{24};

// The pieces a manager works with; the defaults are the process-wide ones.
struct ManagerEnv {
  // HOME as read at process start (switch files, wallpaper downloads).
  std::string home;
  // The daemon's own state directory (first-sync backups); empty:
  // $XDG_STATE_HOME/orrery-orreryid-daemon, else
  // $HOME/.local/state/orrery-orreryid-daemon.
  std::string state_dir;
  // The shared session bus.
  std::function<Result<bus::ConnPtr>()> session_bus;
  // The storage connection (default: CloudConnect with token and hwID).
  std::function<Result<std::shared_ptr<storage::CloudStorage>>()> connect;
  // Bus call limit of Get and Set.
  std::chrono::microseconds call_timeout = kConfigCallTimeout;
  // The module's settings daemon (com.orrery.sync.Config Get and Set);
  // unset: calls on session_bus limited by call_timeout.
  std::function<Result<std::string>(const ModuleBusInfo&)> config_get;
  std::function<Result<>(const ModuleBusInfo&, const std::string&)> config_set;
  // The module caches; unset: the keyring. A load that fails with the
  // keyring's "not found" as root cause means no cache.
  std::function<Result<keyring::LocalCache>(std::string_view module, std::int64_t user)> load_cache;
  std::function<Result<>(std::string_view module, std::int64_t user, const keyring::LocalCache&)>
      save_cache;
  // Old versions kept in the store.
  Retention retention;
  // This machine's name, kept with every module version it uploads
  // (metadata "machine") so that history can say where a version came
  // from; empty: none kept.
  std::string machine = {};
};

class Manager {
 public:
  // What a module's run did, kept for the index write.
  struct Uploaded;

  Manager(std::string hwID, const storage::TokenSource* token, ManagerEnv env);
  ~Manager();

  Result<> Register(const std::string& name, const ModuleBusInfo& info);
  // (ran, error).
  std::pair<bool, std::optional<SyncError>> Sync();
  // (new cloud version or empty, error).
  std::pair<std::string, std::optional<SyncError>> SyncModule(storage::CloudStorage& conn,
                                                              const modules::model::DataIFC& proto,
                                                              const std::string& cloudVersion);
  void LoadSwitcher();
  Result<std::int64_t> GetLastSyncTime();

  // The versions of a supported module in the store and its first-sync
  // backup, newest first, the one the index names marked.
  Result<std::vector<ModuleVersion>> ListVersions(const std::string& name);
  // One page of them: at most limit store versions older than before (all
  // when it is empty), newest first, and the backup where its time falls
  // (so a page may carry limit + 1 entries). A page lists the versions of
  // the last day, week, month and year before them all, so a module with
  // thousands of versions answers at once. The next page: before = the
  // last store version of this one.
  Result<std::vector<ModuleVersion>> ListVersionsPage(const std::string& name,
                                                      const std::string& before, std::size_t limit);
  // Makes a listed version (or kBackupVersion) the module's current one.
  // Refused for an unsupported module, a module switched off (or the
  // master switch off) and a module no settings daemon registered here.
  // The error text says which step failed; an apply failure after the
  // index write is reported, the version stays current.
  Result<> Restore(const std::string& name, const std::string& version);
  // What a Restore of version would change on this machine, setting by
  // setting: version "" is the version the index names, kBackupVersion
  // the first-sync backup. Only the settings that differ, sorted by name;
  // the same refusals as Restore for a module that cannot be read here.
  Result<std::vector<SettingChange>> Diff(const std::string& name, const std::string& version);
  // <state_dir>/backups/<user ID>/<name>.json
  std::string BackupFile(const std::string& name) const;

  Result<bool> SwitcherSet(std::string_view name, bool value) {
    return switch_.SwitcherSet(name, value);
  }
  bool SwitcherGet(std::string_view name) const { return switch_.SwitcherGet(name); }
  Result<std::string> SwitcherDump() const { return switch_.SwitcherDump(); }
  Result<std::string> SwitcherMap() const { return switch_.SwitcherMap(); }

  // The results of the last run for every module it looked at, in the
  // order of the run.
  std::vector<ModuleResult> LastRun() const;

  // The registered, supported modules in order of first registration.
  modules::model::DataIFCList Items() const;
  std::optional<ModuleBusInfo> BusInfo(const std::string& name) const;

 private:
  struct Local {
    std::unique_ptr<modules::model::DataIFC> record;
    std::string raw;
  };
  struct Cloud {
    std::unique_ptr<modules::model::DataIFC> record;
    std::string version;
  };
  struct Cache {
    std::unique_ptr<modules::model::DataIFC> record;  // null: the item holds no usable data
    keyring::LocalCache item;
  };
  // One index as read: its version (empty: none yet) and content.
  struct IndexAt {
    std::string version;
    ModuleIndex index;
  };

  // The record of a stored version of the module, or of its first-sync
  // backup (kBackupVersion; cs may then be null).
  Result<std::unique_ptr<modules::model::DataIFC>> readVersion(storage::CloudStorage* cs,
                                                               const modules::model::DataIFC& proto,
                                                               const std::string& version);
  void initItemDataMap();
  std::shared_ptr<modules::model::DataIFC> prototype(const std::string& name) const;
  // Keeps local (the bytes Get returned) as the module's first-sync backup
  // unless one is kept already.
  Result<> saveFirstSyncBackup(const std::string& name, const std::string& local);
  std::int64_t userID() const;
  // The account of the run in progress changed (signed out, another one).
  bool accountChanged() const;
  SyncResult<std::optional<Local>> getModuleInfo(const modules::model::DataIFC& proto);
  // The module's settings from its settings daemon (info), whatever its
  // switch says; none when the daemon gives an empty document.
  SyncResult<std::optional<Local>> readSettings(const modules::model::DataIFC& proto,
                                                const ModuleBusInfo& info);
  // The record at version (null: no version, no object, or empty).
  SyncResult<std::unique_ptr<modules::model::DataIFC>> readRecord(
      storage::CloudStorage& conn, const modules::model::DataIFC& proto,
      const std::string& version);
  SyncResult<std::optional<Cache>> getModuleCacheInfo(const modules::model::DataIFC& proto);
  Result<> saveCache(const std::string& name, const keyring::LocalCache& item);
  // Caches item (with before, the settings as read before this apply),
  // applies item.Data through the module's Set, then caches item alone.
  // A cache that cannot be written leaves the settings as they are.
  std::optional<SyncError> applyAndCache(const std::string& name, keyring::LocalCache item,
                                         const std::string& before);
  // applyAndCache of data as the module's state at the cloud's version.
  std::optional<SyncError> setModuleAndSaveCache(const std::string& name, const std::string& data,
                                                 const std::string& version,
                                                 const std::string& before);
  // Uploads record as a new version merged into base, applies it locally
  // and caches it as pending; on success the module is noted for the index.
  std::pair<std::string, std::optional<SyncError>> upload(
      storage::CloudStorage& conn, const modules::model::DataIFC& proto,
      std::unique_ptr<modules::model::DataIFC> record, const std::string& base,
      const modules::model::DataIFC* local, const std::string& before);
  // A module whose cache holds an upload no index is known to name.
  std::pair<std::string, std::optional<SyncError>> resolvePending(
      storage::CloudStorage& conn, const modules::model::DataIFC& proto, Local& local, Cache& cache,
      const std::string& cloudVersion, bool* resolved);
  // Whether an index newer than base named version for the module.
  Result<bool> namedSince(storage::CloudStorage& conn, const std::string& name,
                          const std::string& base, const std::string& version);
  // Reads the newest index (not found: none).
  SyncResult<IndexAt> readIndex(storage::CloudStorage& conn);
  // The index write of the run's uploads (commit.cpp): written first is
  // initial with the uploads, the index the run wants, made from the index
  // version initialBase ("-": none).
  std::optional<SyncError> commitIndex(storage::CloudStorage& conn, const IndexAt& start,
                                       const ModuleIndex& initial, const std::string& initialBase);
  // A commit that a run began and did not finish (commit.cpp): the index
  // version it started from, recorded in the state directory.
  std::string CommitFile() const;
  Result<std::optional<std::string>> unfinishedCommit() const;
  // Finishes it: the newest index is made to carry what was written since.
  std::optional<SyncError> resumeCommit(storage::CloudStorage& conn, const IndexAt& newest,
                                        const std::string& startVersion);
  // After a commit: the uploads are named, their pending state goes.
  void settleUploads();
  // The newest index version this machine has seen of the account, kept
  // in <state_dir>/index/<user ID>: reading the newest index lists only
  // the versions after it. Empty when none is known.
  std::string knownIndex(std::int64_t user);
  void noteIndex(std::int64_t user, const std::string& version);
  // Prunes old versions (retention.h) when due: in the first run after
  // start-up (or of another account), then at most every kPruneInterval.
  // Failures are logged only.
  void pruneIfDue(storage::CloudStorage& conn);

  const std::string hwID_;
  const storage::TokenSource* const token_;
  ManagerEnv env_;
  ManagerSwitch switch_;

  mutable std::shared_mutex itemBusLocker_;
  std::map<std::string, ModuleBusInfo> itemBusSet_;  // guarded by itemBusLocker_

  mutable std::shared_mutex itemsLocker_;
  modules::model::DataIFCList items_;  // guarded by itemsLocker_
  std::map<std::string, std::shared_ptr<modules::model::DataIFC>>
      itemDataMap_;  // guarded by itemsLocker_

  // Held by a run and by a restore: one at a time.
  std::mutex runMu_;
  // The account of the run in progress (the holder of runMu_ only).
  std::int64_t runUser_ = 0;
  // The last pruning (the holder of runMu_ only).
  std::optional<std::chrono::steady_clock::time_point> lastPrune_;
  std::int64_t pruneUser_ = 0;
  std::mutex knownMu_;
  std::int64_t knownUser_ = 0;  // guarded by knownMu_
  std::string known_;           // guarded by knownMu_: knownUser_'s newest index version
  mutable std::mutex lastRunMu_;
  std::vector<ModuleResult> lastRun_;  // guarded by lastRunMu_
  // What SyncModule did to the module it last ran for (under runMu_).
  Outcome outcome_ = Outcome::kUnchanged;
  void noteOutcome(Outcome o) {
    if (outcome_ == Outcome::kUnchanged) outcome_ = o;
  }
  // The current run's uploads by module (the holder of runMu_ only).
  std::map<std::string, std::unique_ptr<Uploaded>> uploads_;
};

// userID is not used (the token source names the account).
Result<std::unique_ptr<Manager>> NewManager(std::int64_t userID, const std::string& hwID,
                                            const storage::TokenSource* token, ManagerEnv env = {});

}  // namespace orrery::sync
