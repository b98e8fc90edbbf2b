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
// Index writes use optimistic concurrency per module, so that runs of two
// machines that overlap lose no change: just before the write the index is
// read again; a module this run did not upload keeps the version the index
// now names; a module this run uploaded, for which the index now names a
// version other than the one this run merged into, gets this run's local
// changes (local against cache) merged again into that newer record, which
// is uploaded, applied and cached. At most kIndexRereads re-reads. A moment
// (index_settle) after the write the index is read once more: when another
// machine's write, based on a read from before ours landed, dropped this
// run's versions, this run's changes are merged into that machine's records
// the same way and the index is written again (a record that already
// carries them is only applied). What remains open is a write of another
// machine whose re-read came before ours landed and which lands itself more
// than index_settle after ours: it replaces this run's modules whole.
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
#include "bus/connection.h"
#include "session/local_cache.h"
#include "sync/manager_switch.h"
#include "sync/modules/model/data_ifc.h"
#include "sync/storage/cloud.h"
#include "sync/storage/token_source.h"

namespace orrery::modules {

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
// Re-reads of the index before it is written (and looks after it).
inline constexpr int kIndexRereads = 3;
// Time after an index write before the index is read again.
inline constexpr std::chrono::milliseconds kIndexSettle{2000};
// The version name of this machine's first-sync backup of a module.
inline constexpr const char* kBackupVersion = "before-first-sync";
// Largest backup file that is read back.
inline constexpr std::size_t kMaxBackupBytes = 64 * 1024 * 1024;

struct SyncError {
  StateType Code;
  std::string Module;
  std::string Message;

  // {"code":1011,"module":"dock","message":"..."}
  std::string Error() const;
  Result<> Unmarshal(std::string_view text);
};

// The cloud index: the current version of every module's object.
struct ModuleIndex {
  std::string Appearance, Audio, Background, Dock, Launcher, Network, Peripherals, Power,
      ScreenEdge, Screensaver, Updater;

  // The version of that module, empty for any other name.
  std::string Get(std::string_view name) const;
  // Assigns the version when it differs; false for a name without a field.
  bool Update(std::string_view name, const std::string& version);
  std::string Bytes() const;
  Result<> Unmarshal(std::string_view text);

 private:
  std::string* field(std::string_view name);
};

// One version of a module as ListVersions reports it.
struct ModuleVersion {
  std::string Version;    // a store version, or kBackupVersion
  std::int64_t Time = 0;  // Unix seconds: from the version, or the backup's writing
  std::int64_t Size = 0;  // bytes
  bool Current = false;   // the version the index names
};

template <typename T>
using SyncResult = tl::expected<T, SyncError>;

struct ModuleBusInfo {
  std::string ServiceName;
  std::string Path;
};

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
  // The wallpaper file transfer of a background record (Download, then
  // Upload when asked); unset: no transfer.
  std::function<Result<>(storage::CloudStorage&, model::DataIFC&, bool upload)> background_files;
  // Bus call limit of Get and Set.
  std::chrono::microseconds call_timeout = kConfigCallTimeout;
  // Wait between an index write and the look for a write over it.
  std::chrono::milliseconds index_settle = kIndexSettle;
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
                                                              const model::DataIFC& proto,
                                                              const std::string& cloudVersion);
  void LoadSwitcher();
  Result<std::int64_t> GetLastSyncTime();

  // The versions of a supported module in the store and its first-sync
  // backup, newest first, the one the index names marked.
  Result<std::vector<ModuleVersion>> ListVersions(const std::string& name);
  // Makes a listed version (or kBackupVersion) the module's current one.
  // Refused for an unsupported module, a module switched off (or the
  // master switch off) and a module no settings daemon registered here.
  // The error text says which step failed; an apply failure after the
  // index write is reported, the version stays current.
  Result<> Restore(const std::string& name, const std::string& version);
  // <state_dir>/backups/<user ID>/<name>.json
  std::string BackupFile(const std::string& name) const;

  Result<bool> SwitcherSet(std::string_view name, bool value) {
    return switch_.SwitcherSet(name, value);
  }
  bool SwitcherGet(std::string_view name) const { return switch_.SwitcherGet(name); }
  Result<std::string> SwitcherDump() const { return switch_.SwitcherDump(); }
  Result<std::string> SwitcherMap() const { return switch_.SwitcherMap(); }

  // The registered, supported modules in order of first registration.
  model::DataIFCList Items() const;
  std::optional<ModuleBusInfo> BusInfo(const std::string& name) const;

 private:
  struct Local {
    std::unique_ptr<model::DataIFC> record;
    std::string raw;
  };
  struct Cloud {
    std::unique_ptr<model::DataIFC> record;
    std::string version;
  };
  struct Cache {
    std::unique_ptr<model::DataIFC> record;
    std::string version;
  };

  void initItemDataMap();
  std::shared_ptr<model::DataIFC> prototype(const std::string& name) const;
  // Keeps local (the bytes Get returned) as the module's first-sync backup
  // unless one is kept already.
  Result<> saveFirstSyncBackup(const std::string& name, const std::string& local);
  // The index write of a run's uploads_ with its re-reads and the look
  // after it.
  std::optional<SyncError> commitIndex(storage::CloudStorage& conn, const ModuleIndex& index);
  std::int64_t userID() const;
  SyncResult<std::optional<Local>> getModuleInfo(const model::DataIFC& proto);
  SyncResult<std::optional<Cloud>> getModuleCloudInfo(storage::CloudStorage& conn,
                                                      const model::DataIFC& proto,
                                                      const std::string& version);
  std::optional<Cache> getModuleCacheInfo(const model::DataIFC& proto);
  std::optional<SyncError> setModuleAndSaveCache(const std::string& name, const std::string& data,
                                                 const std::string& version);
  Result<> handleBackgroundFiles(std::string_view name, model::DataIFC& record, bool upload);
  std::pair<std::string, std::optional<SyncError>> upload(storage::CloudStorage& conn,
                                                          const std::string& name,
                                                          const std::string& content,
                                                          const std::string& applied);
  // Writes the index as a new version; that version.
  SyncResult<std::string> writeIndex(storage::CloudStorage& conn, const ModuleIndex& idx);
  // Restores this run's versions that a concurrent index write dropped.
  void checkIndexAfterWrite(storage::CloudStorage& conn, std::string written);
  // Reads the index (not found: empty).
  SyncResult<ModuleIndex> readIndex(storage::CloudStorage& conn);
  // Merges this run's local changes of one module into the newer cloud
  // record at version; the new version, or the error.
  std::pair<std::string, std::optional<SyncError>> remerge(storage::CloudStorage& conn,
                                                           Uploaded& up,
                                                           const std::string& version);

  const std::string hwID_;
  const storage::TokenSource* const token_;
  ManagerEnv env_;
  ManagerSwitch switch_;

  mutable std::shared_mutex itemBusLocker_;
  std::map<std::string, ModuleBusInfo> itemBusSet_;  // guarded by itemBusLocker_

  mutable std::shared_mutex itemsLocker_;
  model::DataIFCList items_;                                            // guarded by itemsLocker_
  std::map<std::string, std::shared_ptr<model::DataIFC>> itemDataMap_;  // guarded by itemsLocker_

  // Held by a run and by a restore: one at a time.
  std::mutex runMu_;
  // The current run's uploads by module (the holder of runMu_ only).
  std::map<std::string, std::unique_ptr<Uploaded>> uploads_;
};

// userID is not used (the token source names the account).
Result<std::unique_ptr<Manager>> NewManager(std::int64_t userID, const std::string& hwID,
                                            const storage::TokenSource* token, ManagerEnv env = {});

}  // namespace orrery::modules
