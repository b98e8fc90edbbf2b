/*
 * Synchronises each registered module three ways, between the settings daemon's current settings,
 * a cached copy of what was last applied here and the cloud record that a shared index names. Sync
 * fixes the account, reads the index and passes each module to SyncModule, which applies the
 * cloud's record, uploads a merged one or does nothing. Uploads gather in uploads_ and count as
 * synced only when commitIndex has named them, after which settleUploads turns them into ordinary
 * cache entries. The cache is written before the settings are changed, with marks for an
 * unfinished apply or upload, so that the next run can pick up an interrupted one. Whole runs are
 * serialised by runMu_, while the registered modules, bus details, last results and newest known
 * index have locks of their own.
 */
#include "sync/manager.h"

#include "sync/manager_internal.h"
#include "sync/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "bus/message.h"
#include "keyring/keyring.h"
#include "keyring/local_cache.h"
#include "sync/modules/background/background.h"
#include "sync/modules/modules.h"
#include "sync/modules/network/network.h"
#include "sync/storage/storage.h"

namespace orrery::sync {

namespace internal {

// A version starts with ten digits of Unix seconds: one beginning 1700000000 gives that number. A
// character other than a digit among them gives 0, which callers take as no time. Ten digits
// cannot overflow 64 bits. Shorter text is read as far as it goes, so the length is checked
// elsewhere.
std::int64_t VersionTime(std::string_view version) {
  std::int64_t t = 0;
  for (char c : version.substr(0, 10)) {
    if (c < '0' || c > '9') return 0;
    t = t * 10 + (c - '0');
  }
  return t;
}

// Versions become parts of object names, so the length must be exact and slashes and dots are
// refused, which keeps a path out. Only the first ten characters have to be digits, and ten zeros
// fail because the time must be above 0.
bool PlausibleVersion(std::string_view v) {
  return v.size() == storage::kVersionLength && v.find('/') == std::string_view::npos &&
         v.find('.') == std::string_view::npos && VersionTime(v) > 0;
}

// The prototype supplies an empty record of its own kind to fill. The result is put to the
// prototype once more, so that a record it does not recognise is refused here and not met later in
// a merge.
Result<std::unique_ptr<modules::model::DataIFC>> Decode(const modules::model::DataIFC& proto,
                                                        std::string_view text) {
  auto record = proto.Model();
  if (auto r = record->Unmarshal(text); !r) return tl::unexpected(r.error());
  if (proto.ToIFC(*record) == nullptr) return Fail("record of another module");
  return record;
}

// Copies by writing the record out and reading it back, so changes to the copy do not reach the
// original. Merges work on such copies where the original is still needed for comparison.
std::unique_ptr<modules::model::DataIFC> Clone(const modules::model::DataIFC& proto,
                                               const modules::model::DataIFC& record) {
  auto copy = Decode(proto, record.Marshal());
  // A record always decodes what it wrote.
  return copy ? std::move(*copy) : proto.Model();
}

// Brings into the target what changed between from and to. With no target or no base there is
// nothing to work out a change against, and the newer record is taken whole.
void MergeChanges(const modules::model::DataIFC& proto,
                  std::unique_ptr<modules::model::DataIFC>& into, const modules::model::DataIFC& to,
                  const modules::model::DataIFC* from) {
  if (!into || from == nullptr) {
    into = Clone(proto, to);
    return;
  }
  into->Merge(to, *from);
}

std::vector<std::string> SplitVersions(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // The bound includes the text's end so that the part after the last comma is read too. Empty
  // text makes one pass and yields nothing, and the empty part in "A,,B" is dropped by the version
  // check.
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const std::string v = text.substr(from, comma - from);
    if (PlausibleVersion(v)) out.push_back(v);
    from = comma + 1;
  }
  return out;
}

// Returns index versions strictly newer than the given one, oldest first. The bound is checked
// again here, so the result does not depend on whether the listing includes the starting version
// itself.
Result<std::vector<std::string>> IndexVersionsAfter(storage::CloudStorage& conn,
                                                    const std::string& after) {
  auto listed = conn.Versions(kIndexKey, after);
  if (!listed) return tl::unexpected(listed.error());
  std::vector<std::string> out;
  for (const auto& o : *listed) {
    if (PlausibleVersion(o.Version) && o.Version > after) out.push_back(o.Version);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace internal

namespace {

using internal::Clone;
using internal::Decode;
using internal::Err;
using internal::PlausibleVersion;
using internal::VersionTime;

// getenv returns null for an unset variable, and a string must not be built from null.
std::string Home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

// The daemon's own directory below the user's state directory.
std::string StateDir(const std::string& home) {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is invalid and ignored.
  const std::string base =
      xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : home + "/.local/state";
  // With XDG_STATE_HOME unset and /home/u as home this gives
  // /home/u/.local/state/orrery-orreryid-daemon.
  return base + "/orrery-orreryid-daemon";
}

// How far back namedSince looks: index versions newer than a pending
// upload's base, newest first.
constexpr std::size_t kNamedSinceLimit = 64;

}  // namespace

// ---- StateType, SyncError ----

std::string StateType::Message() const {
  if (v_ == 100) return "Synchronizing";
  if (v_ == 200) return "Synchronized";
  return "";
}

// ---- Manager ----

Manager::Manager(std::string hwID, const storage::TokenSource* token, ManagerEnv env)
    : hwID_(std::move(hwID)),
      token_(token),
      env_(std::move(env)),
      switch_(env_.home, [token] { return token != nullptr ? token->UserID() : 0; }) {
  // Only hooks the caller left empty get a default, so a caller can put its own in place of the
  // bus, the cloud or the keyring. The defaults that capture this need the Manager to stay at its
  // address; NewManager creates it on the heap.
  if (!env_.session_bus) env_.session_bus = [] { return bus::SessionBus(); };
  if (!env_.connect) {
    env_.connect = [this] { return storage::CloudConnect(token_, hwID_); };
  }
  if (!env_.config_get) {
    env_.config_get = [this](const ModuleBusInfo& info) -> Result<std::string> {
      auto conn = env_.session_bus();
      if (!conn) return Fail(conn.error());
      auto reply = (*conn)->Call(info.ServiceName, info.Path, kConfigInterface, "Get", {},
                                 env_.call_timeout);
      if (!reply) return Fail(reply.error());
      // The settings travel as an array of bytes in both directions, not as a bus string, and are
      // turned into text only here.
      auto args = bus::ReadArgs<std::vector<std::uint8_t>>(*reply);
      if (!args) return Fail(args.error());
      const auto& bytes = std::get<0>(*args);
      return std::string(bytes.begin(), bytes.end());
    };
  }
  if (!env_.config_set) {
    env_.config_set = [this](const ModuleBusInfo& info, const std::string& data) -> Result<> {
      auto conn = env_.session_bus();
      if (!conn) return Fail(conn.error());
      auto r = (*conn)->Call(info.ServiceName, info.Path, kConfigInterface, "Set",
                             {bus::Value::Bytes(data)}, env_.call_timeout);
      if (!r) return Fail(r.error());
      return {};
    };
  }
  if (!env_.load_cache) env_.load_cache = keyring::LoadLocalCache;
  if (!env_.save_cache) env_.save_cache = keyring::SaveLocalCache;
  initItemDataMap();
}

Manager::~Manager() = default;

// The defaults are filled in before construction because the constructor already uses the home
// directory, for the switches and for the module prototypes. The first argument is not used.
Result<std::unique_ptr<Manager>> NewManager(std::int64_t, const std::string& hwID,
                                            const storage::TokenSource* token, ManagerEnv env) {
  if (env.home.empty()) env.home = Home();
  if (env.state_dir.empty()) env.state_dir = StateDir(env.home);
  return std::make_unique<Manager>(hwID, token, std::move(env));
}

// Asked of the token source each time, so the answer can change in the middle of a run. Without a
// token source the account is 0.
std::int64_t Manager::userID() const { return token_ != nullptr ? token_->UserID() : 0; }

// The prototypes are built before the lock is taken, which keeps readers from waiting on it.
// LoadSwitcher runs this again and replaces the entries; whoever already holds a prototype keeps
// it alive through the shared pointer.
void Manager::initItemDataMap() {
  auto prototypes = modules::NewModulePrototypes(env_.home);
  std::unique_lock lock(itemsLocker_);
  for (const auto& p : prototypes) itemDataMap_[std::string(p->Name())] = p;
}

std::shared_ptr<modules::model::DataIFC> Manager::prototype(const std::string& name) const {
  std::shared_lock lock(itemsLocker_);
  auto it = itemDataMap_.find(name);
  return it != itemDataMap_.end() ? it->second : nullptr;
}

void Manager::LoadSwitcher() {
  initItemDataMap();
  switch_.loadSwitcher();
}

// An unknown module is only logged: its bus details are kept, but it does not join the items that
// Sync walks. Registering a name again replaces its bus details. The two locks are taken one after
// the other, never nested.
Result<> Manager::Register(const std::string& name, const ModuleBusInfo& info) {
  {
    std::unique_lock lock(itemsLocker_);
    auto it = itemDataMap_.find(name);
    if (it != itemDataMap_.end()) {
      items_.Append(name, it->second);
    } else {
      LOG_WARN("Unspported module: {}", name);
    }
  }
  std::unique_lock lock(itemBusLocker_);
  itemBusSet_[name] = info;
  return {};
}

std::vector<ModuleResult> Manager::LastRun() const {
  std::lock_guard lock(lastRunMu_);
  return lastRun_;
}

// Returned by value, so Sync can walk the list without holding the lock while further modules
// register.
modules::model::DataIFCList Manager::Items() const {
  std::shared_lock lock(itemsLocker_);
  return items_;
}

std::optional<ModuleBusInfo> Manager::BusInfo(const std::string& name) const {
  std::shared_lock lock(itemBusLocker_);
  auto it = itemBusSet_.find(name);
  if (it == itemBusSet_.end()) return std::nullopt;
  return it->second;
}

// Has a meaning only inside a run, after runUser_ was set from the account signed in at its start.
bool Manager::accountChanged() const { return userID() != runUser_; }

// An empty result means there is nothing to synchronise: the module is switched off, has no
// settings daemon or got an empty answer. An error is kept for settings that could not be read or
// decoded.
SyncResult<std::optional<Manager::Local>> Manager::getModuleInfo(
    const modules::model::DataIFC& proto) {
  const std::string name(proto.Name());
  if (!switch_.SwitcherGet(name)) {
    LOG_DEBUG("[Modules] the module has been disabled: {}", name);
    return std::nullopt;
  }
  auto info = BusInfo(name);
  if (!info) {
    LOG_DEBUG("[Modules] the module no bus info register: {}", name);
    return std::nullopt;
  }
  return readSettings(proto, *info);
}

SyncResult<std::optional<Manager::Local>> Manager::readSettings(
    const modules::model::DataIFC& proto, const ModuleBusInfo& info) {
  const std::string name(proto.Name());
  auto got = env_.config_get(info);
  if (!got) return tl::unexpected(Err(kErrModuleGet, name, got.error()));
  LOG_DEBUG("[Module] Get data: {}", name);
  if (got->empty()) return std::nullopt;
  Local local;
  // The raw text is kept beside the decoded record, because the first-sync backup and the mark of
  // an unfinished apply need the settings as the daemon gave them.
  local.raw = std::move(*got);
  auto record = Decode(proto, local.raw);
  if (!record) return tl::unexpected(Err(kErrModuleInvalid, name, record.error()));
  local.record = std::move(*record);
  local.record->Parse();
  return std::optional<Local>(std::move(local));
}

// Null means that the cloud has no record: an empty version, a missing object or an empty one.
// Other failures must stay errors, since SyncModule answers null by uploading the local settings,
// and a network fault would then put them in place of the cloud's.
SyncResult<std::unique_ptr<modules::model::DataIFC>> Manager::readRecord(
    storage::CloudStorage& conn, const modules::model::DataIFC& proto, const std::string& version) {
  const std::string name(proto.Name());
  if (version.empty()) return nullptr;
  // A version comes from an index or a cache: it names an object only when
  // it looks like one, never a path.
  if (!PlausibleVersion(version))
    return tl::unexpected(
        Err(kErrModuleRead, name, Error(fmt::format("{:?} is not a version", version))));
  auto got = conn.Get(name, storage::GetOptions{version});
  if (!got) {
    if (got.error().RootCause().Is(storage::ErrNotFound)) return nullptr;
    return tl::unexpected(Err(kErrModuleRead, name, got.error()));
  }
  if (got->Content.empty()) return nullptr;
  auto record = Decode(proto, got->Content);
  if (!record) return tl::unexpected(Err(kErrModuleInvalid, name, record.error()));
  return std::move(*record);
}

SyncResult<std::optional<Manager::Cache>> Manager::getModuleCacheInfo(
    const modules::model::DataIFC& proto) {
  const std::string name(proto.Name());
  auto item = env_.load_cache(name, runUser_);
  if (!item) {
    // Only a plain "not found" counts as having no cache, which sends the module down the
    // first-sync path.
    if (item.error().RootCause().Text() == keyring::kNotFound) return std::nullopt;
    // A keyring that does not answer (or fails) says nothing about what
    // was applied here: deciding without it would take the cloud's record
    // over a local edit.
    return tl::unexpected(Err(kErrModuleApply, name, Error::Wrap("read the cache", item.error())));
  }
  Cache cache;
  cache.item = std::move(*item);
  if (!cache.item.Data.empty()) {
    if (auto record = Decode(proto, cache.item.Data)) cache.record = std::move(*record);
  }
  // An entry whose data cannot be decoded is still returned while it has a pending upload, because
  // that upload must be settled. Without one it is no use and counts as no cache at all.
  if (!cache.record && cache.item.Pending.empty()) return std::nullopt;
  return std::optional<Cache>(std::move(cache));
}

// Entries are filed under the account the run started with. Once another account is signed in
// nothing more is written, as the settings on this machine may no longer belong to the first.
Result<> Manager::saveCache(const std::string& name, const keyring::LocalCache& item) {
  if (accountChanged()) return Fail("the account changed during the run");
  return env_.save_cache(name, runUser_, item);
}

// The cache is saved before the settings are set, and saved again afterwards without the Local
// mark. If the process ends in between, the next run finds the mark and knows that settings still
// at their old values were not edited by the user.
std::optional<SyncError> Manager::applyAndCache(const std::string& name, keyring::LocalCache item,
                                                const std::string& before) {
  if (name == modules::background::Data::kName) {
    // The record's data stays out of the log.
    LOG_DEBUG("set module:[{}] data:[{} bytes] version:[{}]", name, item.Data.size(), item.Version);
  }
  auto info = BusInfo(name);
  // The mark is needed only when the apply will change something. If the text from before is
  // unknown or equal to the new data, there is nothing to tell apart later.
  const bool marked = info && !before.empty() && before != item.Data;
  if (marked) item.Local = before;
  // Without a saved entry nothing is applied: the next run would compare the new settings with the
  // old cache and take them for local edits.
  if (auto r = saveCache(name, item); !r) return Err(kErrModuleApply, name, r.error());
  if (!info) {
    LOG_DEBUG("[Modules] the module no bus info register: {}", name);
    return std::nullopt;
  }
  LOG_DEBUG("[Modules] [Set] local data: {}", name);
  if (auto r = env_.config_set(*info, item.Data); !r) return Err(kErrModuleApply, name, r.error());
  // The settings are in place by now, so a failure to clear the mark is logged and does not fail
  // the apply.
  if (marked) {
    item.Local.clear();
    if (auto r = saveCache(name, item); !r)
      LOG_WARN("[Sync Module] {}: caching the landed apply failed: {}", name, r.error().Text());
  }
  return std::nullopt;
}

// For a record taken from the cloud: version and base are the same and nothing is pending.
std::optional<SyncError> Manager::setModuleAndSaveCache(const std::string& name,
                                                        const std::string& data,
                                                        const std::string& version,
                                                        const std::string& before) {
  keyring::LocalCache item{version, data};
  item.Base = version;
  return applyAndCache(name, std::move(item), before);
}

// Stores the record as a new version, writes the cache entry as pending, applies the result here
// and notes it in uploads_. Other machines do not see it as current until the index names it. Only
// failures up to storing the record are returned; later ones are left for settleUploads or the
// next run.
std::pair<std::string, std::optional<SyncError>> Manager::upload(
    storage::CloudStorage& conn, const modules::model::DataIFC& proto,
    std::unique_ptr<modules::model::DataIFC> record, const std::string& base,
    const modules::model::DataIFC* local, const std::string& before) {
  const std::string name(proto.Name());
  if (accountChanged()) return {"", Err(kErrModuleUpload, name, Error("the account changed"))};
  // The files go before the record, so that no stored version refers to files that have not been
  // dealt with. It also has to precede Marshal, which fixes the content to be stored.
  if (auto r = record->SyncFiles(conn, true); !r) return {"", Err(kErrModuleRead, name, r.error())};
  const std::string content = record->Marshal();
  storage::SetOptions set{.NewVersion = true};
  if (!env_.machine.empty()) set.Metadata[std::string(kMachineMetadata)] = env_.machine;
  auto v = conn.Set(name, content, set);
  if (v) noteOutcome(Outcome::kUploaded);
  if (!v) {
    LOG_ERROR("[Sync Module] upload module failed. name:{}, error:{}", name, v.error().Text());
    return {"", Err(kErrModuleUpload, name, v.error())};
  }
  auto up = std::make_unique<Uploaded>();
  if (local != nullptr) up->local = Clone(proto, *local);
  // What is applied and cached here is what GenCache makes of the record and the local settings,
  // which need not be the text stored in the cloud. Without local settings the two are the same.
  up->applied = local != nullptr ? record->GenCache(*local).Marshal() : content;
  up->version = *v;
  up->ownVersion = *v;
  up->ownBase = base;
  // Cached with the upload pending, then applied here: should the run end
  // before an index names it, the next run finds it.
  keyring::LocalCache item{*v, up->applied};
  // Base and PendingBase both name the version this record was merged into. resolvePending later
  // compares the index with it to learn whether another machine has written in the meantime.
  item.Base = base;
  item.Pending = *v;
  item.PendingBase = base;
  auto info = BusInfo(name);
  if (info && !before.empty() && before != up->applied) item.Local = before;
  up->before = before;
  if (auto r = saveCache(name, item); !r) {
    // Not applied either: the index write names it, and the apply comes
    // after it (settleUploads), or in the next run.
    LOG_ERROR("[Sync Module] save module cache failed. name:{},err={}", name, r.error().Text());
  } else if (!info) {
    // With no settings daemon there is nothing to apply, so settleUploads has only the cache entry
    // left to clean up.
    up->landed = true;
  } else if (auto r = env_.config_set(*info, up->applied); !r) {
    // The version is already stored, so the upload still counts. It stays marked as not landed,
    // and settleUploads applies it after the index write.
    LOG_ERROR("[Sync Module] {}: applying the uploaded record failed: {}", name, r.error().Text());
  } else {
    up->landed = true;
  }
  // Noted even when caching or applying failed, since the index write goes by this map.
  uploads_[name] = std::move(up);
  return {*v, std::nullopt};
}

// Tells whether an index after the base ever named the given version, even if a later one names
// another. A read failure is returned as an error and not as false, because false makes the caller
// merge the upload again.
Result<bool> Manager::namedSince(storage::CloudStorage& conn, const std::string& name,
                                 const std::string& base, const std::string& version) {
  auto after = internal::IndexVersionsAfter(conn, base);
  if (!after) return tl::unexpected(after.error());
  std::reverse(after->begin(), after->end());  // newest first
  // Each candidate costs one request. With 100 newer index versions the 64 newest are read and the
  // 36 oldest are left out.
  if (after->size() > kNamedSinceLimit) after->resize(kNamedSinceLimit);
  for (const auto& v : *after) {
    auto got = conn.Get(kIndexKey, storage::GetOptions{v});
    if (!got) return tl::unexpected(got.error());
    ModuleIndex idx;
    if (idx.Unmarshal(got->Content) && idx.Get(name) == version) return true;
  }
  return false;
}

// Settles an upload that an earlier run left without a confirmed index entry. With resolved true
// the returned pair is the module's result. With false the pending marks are gone and SyncModule
// goes on as for an ordinary cache entry. The cases are tried in order: the index names the
// upload, the upload is missing, the index is still at its base, the upload was named earlier, the
// index moved on without it.
std::pair<std::string, std::optional<SyncError>> Manager::resolvePending(
    storage::CloudStorage& conn, const modules::model::DataIFC& proto, Local& local, Cache& cache,
    const std::string& cloudVersion, bool* resolved) {
  const std::string name(proto.Name());
  const keyring::LocalCache& item = cache.item;
  *resolved = true;
  // Works on a copy because item refers to the cache entry that is replaced at the end. If saving
  // fails, this run still goes on with the cleared entry, and the next run settles the stored one
  // again.
  const auto settled = [&] {
    // The upload is named: it is an ordinary cache entry again.
    keyring::LocalCache plain = item;
    plain.Pending.clear();
    plain.PendingBase.clear();
    plain.PendingAlso.clear();
    if (auto r = saveCache(name, plain); !r)
      LOG_WARN("[Sync Module] {}: clearing the pending upload failed: {}", name, r.error().Text());
    cache.item = std::move(plain);
    *resolved = false;
  };
  // An upload can be known under two versions, and the index naming either of them means it has
  // arrived. The second is tested only when it is set, as an empty one would match a module the
  // index does not have.
  if (cloudVersion == item.Pending ||
      (!item.PendingAlso.empty() && cloudVersion == item.PendingAlso)) {
    settled();
    return {"", std::nullopt};
  }
  auto pending = readRecord(conn, proto, item.Pending);
  if (!pending) return {"", pending.error()};
  if (!*pending) {
    // The upload is gone from the store: what it carried is still the
    // local edit against the cache, if any.
    LOG_WARN("[Sync Module] {}: this machine's pending upload is missing", name);
    settled();
    return {"", std::nullopt};
  }
  modules::model::DataIFC& L = *local.record;
  const bool edited = cache.record == nullptr || !L.Equal(*cache.record);
  if (cloudVersion == item.PendingBase) {
    // The index still names what the upload was merged into: name it.
    LOG_INFO("[Sync Module] {}: naming this machine's last upload in the index", name);
    // Nothing new to store: the Uploaded entry is rebuilt from the cache, and the coming index
    // write names the version that is already in the cloud.
    if (!edited) {
      auto up = std::make_unique<Uploaded>();
      up->local = Clone(proto, L);
      up->version = item.Pending;
      up->ownVersion = item.Pending;
      up->ownBase = item.PendingBase;
      up->applied = item.Data;
      up->before = local.raw;
      up->landed = true;  // the local settings hold it (an apply that had not landed was redone)
      uploads_[name] = std::move(up);
      return {item.Pending, std::nullopt};
    }
    // Edited again since: the new edit goes on top of the upload, and the
    // new upload's changes against the same base carry both.
    auto merged = Clone(proto, **pending);
    merged->Merge(L, *cache.record);
    noteOutcome(Outcome::kMerged);
    return upload(conn, proto, std::move(merged), item.PendingBase, &L, local.raw);
  }
  // The index names something else. If an index named the upload since,
  // it was synced and what the index names now came after it.
  auto named = namedSince(conn, name, item.PendingBase, item.Pending);
  // The second version is looked for only when the first search succeeded and found nothing, so an
  // error from the first is not covered up.
  if (named && !*named && !item.PendingAlso.empty())
    named = namedSince(conn, name, item.PendingBase, item.PendingAlso);
  if (!named) return {"", Err(kErrIndexRead, kIndexKey, named.error())};
  if (*named) {
    settled();
    return {"", std::nullopt};
  }
  // Another machine moved the index on from the upload's base without it:
  // the upload's changes (and a later local edit) merge into its record.
  LOG_INFO("[Sync Module] {}: the index moved on without this machine's upload, merging it", name);
  noteOutcome(Outcome::kMerged);
  // The record the upload was merged into shows which of its values were changes. If it no longer
  // exists, MergeChanges takes the uploaded record whole.
  auto base = readRecord(conn, proto, item.PendingBase);
  if (!base) return {"", base.error()};
  auto current = readRecord(conn, proto, cloudVersion);
  if (!current) return {"", current.error()};
  std::unique_ptr<modules::model::DataIFC> merged = std::move(*current);
  // The upload's changes go in first and the later local edit on top, in the order they were made.
  // The result is based on the version the index names now.
  internal::MergeChanges(proto, merged, **pending, base->get());
  if (edited && cache.record) merged->Merge(L, *cache.record);
  return upload(conn, proto, std::move(merged), cloudVersion, &L, local.raw);
}

// Returns the new version when something was uploaded, and an empty one when the cloud's record
// was applied or nothing was done. A pending upload is settled before the cloud's record is read,
// and a module without a cache entry takes the first-sync path at the end.
std::pair<std::string, std::optional<SyncError>> Manager::SyncModule(
    storage::CloudStorage& conn, const modules::model::DataIFC& proto,
    const std::string& cloudVersion) {
  const std::string name(proto.Name());
  auto local = getModuleInfo(proto);
  if (!local) return {"", local.error()};
  if (!*local) {
    LOG_DEBUG("not get current data: disabled or no register for {}", name);
    return {"", std::nullopt};
  }
  const modules::model::DataIFC& read = *(*local)->record;

  auto cacheInfo = getModuleCacheInfo(proto);
  if (!cacheInfo) {
    LOG_WARN("[Sync Module] {}: the cache cannot be read, the module waits for the next run", name);
    return {"", cacheInfo.error()};
  }
  std::optional<Cache>& cache = *cacheInfo;
  if (cache && cache->record && !cache->item.Local.empty()) {
    // The last apply may not have landed: a setting that still holds its
    // value from before it is not an edit. Settings that differ from it
    // are.
    if (auto before = Decode(proto, cache->item.Local)) {
      auto effective = Clone(proto, *cache->record);
      // Puts onto the cached record only what changed since the text from before the apply. If the
      // settings still equal that text there is no change, the result equals the cached record and
      // the apply is done again.
      effective->Merge(read, **before);
      if (effective->Marshal() != read.Marshal()) {
        LOG_INFO("[Sync Module] {}: the last apply had not landed", name);
        // The apply is repeated only when there was no edit besides. Otherwise the combined record
        // stands in for the local settings and takes the usual way as a local change.
        if (effective->Equal(*cache->record)) {
          keyring::LocalCache item = cache->item;
          item.Local.clear();
          if (auto e = applyAndCache(name, item, (*local)->raw)) return {"", e};
          cache->item = std::move(item);
        }
        (*local)->record = std::move(effective);
      }
    }
  }
  // Bound only here because the block above may have replaced the local record. The earlier
  // reference, read, must not be used past this point.
  modules::model::DataIFC& L = *(*local)->record;
  if (cache && !cache->item.Pending.empty()) {
    bool resolved = false;
    auto r = resolvePending(conn, proto, **local, *cache, cloudVersion, &resolved);
    if (resolved || r.second) return r;
    // The pending upload is settled, but there is no cached record to compare with, so the module
    // continues as in a first sync.
    if (!cache->record) cache.reset();
  }

  auto cloud = readRecord(conn, proto, cloudVersion);
  if (!cloud) return {"", cloud.error()};

  if (!*cloud) {
    // Never uploaded, or its object is gone: the local settings go up
    // (members the record does not describe included).
    return upload(conn, proto, Clone(proto, L), cloudVersion, &L, (*local)->raw);
  }
  modules::model::DataIFC& C = **cloud;
  if (cache) {
    // No local edit since the last sync, so the cloud's record can be taken without a merge. If
    // its version is also the cached one, even the write to the settings daemon is left out.
    if (L.Equal(*cache->record)) {
      LOG_DEBUG("[Sync Module] cur  equal cache:{}", name);
      if (cloudVersion == cache->item.Version) {
        LOG_DEBUG("[Sync Module] {}: cloud and cache at the same version, nothing to do", name);
        return {"", std::nullopt};
      }
      // The cloud moved on since this machine last synchronised.
      if (auto r = C.SyncFiles(conn, false); !r) return {"", Err(kErrModuleRead, name, r.error())};
      if (!C.Equal(L)) noteOutcome(Outcome::kApplied);
      return {"",
              setModuleAndSaveCache(name, C.GenCache(L).Marshal(), cloudVersion, (*local)->raw)};
    }
    // The local changes are merged into a copy, so that the cloud's own record remains for the
    // comparison below. If the two come out the same, the cloud's record is applied and no new
    // version is made for content it already has.
    auto merged = Clone(proto, C);
    merged->Merge(L, *cache->record);
    if (merged->Marshal() == C.Marshal()) {
      // The cloud already holds every local change.
      if (auto r = C.SyncFiles(conn, false); !r) return {"", Err(kErrModuleRead, name, r.error())};
      if (!C.Equal(L)) noteOutcome(Outcome::kApplied);
      return {"",
              setModuleAndSaveCache(name, C.GenCache(L).Marshal(), cloudVersion, (*local)->raw)};
    }
    // Only a cloud that moved on since this machine's last sync had edits
    // of its own to merge with.
    noteOutcome(cloudVersion == cache->item.Version ? Outcome::kUploaded : Outcome::kMerged);
    return upload(conn, proto, std::move(merged), cloudVersion, &L, (*local)->raw);
  }
  // The first sync of this module here: the cloud's record goes over this
  // machine's own settings, which are kept first.
  if (!C.Equal(L)) {
    // The backup must exist before anything is applied. If it cannot be written the module fails
    // with its settings unchanged, and a later run tries again.
    if (auto r = saveFirstSyncBackup(name, (*local)->raw); !r) {
      LOG_ERROR("[Sync Module] {}: first-sync backup failed, not applying: {}", name,
                r.error().Text());
      return {"", Err(kErrModuleApply, name, Error::Wrap("first-sync backup", r.error()))};
    }
  }
  if (auto r = C.SyncFiles(conn, false); !r) return {"", Err(kErrModuleRead, name, r.error())};
  // True means the cloud's record took in something that only this machine had. It then differs
  // from the stored version and has to go up as a new one.
  if (C.AddLocalOnFirstSync(L)) {
    LOG_DEBUG("network connections changed, upload and set");
    noteOutcome(Outcome::kMerged);
    return upload(conn, proto, Clone(proto, C), cloudVersion, &L, (*local)->raw);
  }
  if (!C.Equal(L)) noteOutcome(Outcome::kApplied);
  return {"", setModuleAndSaveCache(name, C.GenCache(L).Marshal(), cloudVersion, (*local)->raw)};
}

// The newest index version seen for an account, read from disk once and then kept in memory until
// another account is asked for. A missing, oversized or malformed file counts as none known.
std::string Manager::knownIndex(std::int64_t user) {
  std::lock_guard lock(knownMu_);
  if (user != knownUser_) {
    knownUser_ = user;
    known_.clear();
    auto text = ReadWholeFile(fmt::format("{}/index/{}", env_.state_dir, user), 64);
    if (text && PlausibleVersion(*text)) known_ = std::move(*text);
  }
  return known_;
}

// The remembered version only moves forward, and by text comparison, which fits versions of equal
// length that start with their time. Calls without a signed-in account are ignored.
void Manager::noteIndex(std::int64_t user, const std::string& version) {
  if (!PlausibleVersion(version) || user <= 0) return;
  (void)knownIndex(user);
  // knownIndex, called just before, takes this same lock itself, so it has to run first. Another
  // thread may switch the account between the two, hence the second look at knownUser_.
  std::lock_guard lock(knownMu_);
  if (user != knownUser_ || version <= known_) return;
  // Memory is updated before the file. If the write fails this process still knows the version,
  // and only a restart falls back to the older one.
  known_ = version;
  const std::string dir = fmt::format("{}/index", env_.state_dir);
  auto r = MakeDirs(dir, 0700);
  if (r) r = WriteFileAtomic(fmt::format("{}/{}", dir, user), version, 0600);
  if (!r) LOG_WARN("[Modules] keeping the newest index version seen failed: {}", r.error().Text());
}

// An account that has no index yet gives an empty one with an empty version, not an error, so that
// its first run can go ahead and upload.
SyncResult<Manager::IndexAt> Manager::readIndex(storage::CloudStorage& conn) {
  IndexAt at;
  // Taken once, so the version found is noted for the same account whose known version was passed
  // to the request.
  const std::int64_t user = userID();
  auto got = conn.GetLatest(kIndexKey, knownIndex(user));
  if (!got) {
    if (got.error().RootCause().Is(storage::ErrNotFound)) {
      LOG_DEBUG("第一次同步没取到idxInfo...........");
      return at;
    }
    return tl::unexpected(Err(kErrIndexRead, kIndexKey, got.error()));
  }
  at.version = got->Version;
  noteIndex(user, at.version);
  if (got->Content.empty()) return at;
  if (auto r = at.index.Unmarshal(got->Content); !r)
    return tl::unexpected(Err(kErrIndexInvalid, kIndexKey, r.error()));
  return at;
}

// False with no error means that sync is switched off, and false with an error that the run broke
// off. True means that it reached its end; an error beside it is the first module failure, and the
// other modules were still handled.
std::pair<bool, std::optional<SyncError>> Manager::Sync() {
  std::lock_guard run(runMu_);
  LOG_DEBUG("[Modules] start sync...");
  if (!switch_.SwitcherGet("enabled")) {
    LOG_WARN("[Modules] sync has been disabled");
    return {false, std::nullopt};
  }
  // One account per run: everything below reads and writes for this one.
  runUser_ = userID();
  auto conn = env_.connect();
  if (!conn) {
    LOG_WARN("[Modules] Failed to connect cloud: {}", conn.error().Text());
    return {false, Err(kErrConnect, "", conn.error())};
  }
  storage::CloudStorage& cs = **conn;
  cs.StartRun();

  auto start = readIndex(cs);
  if (!start) return {false, start.error()};
  LOG_DEBUG("idxInfo={}=======", start->index.Bytes());

  // A commit an earlier run left unfinished goes first: until it is done,
  // an index that names this machine's uploads may still lack what other
  // machines wrote meanwhile.
  auto unfinished = unfinishedCommit();
  if (!unfinished)
    return {false, Err(kErrIndexUpload, kIndexKey,
                       Error::Wrap("read the commit record", unfinished.error()))};
  if (*unfinished) {
    auto err = resumeCommit(cs, *start, **unfinished);
    uploads_.clear();
    if (err) return {false, err};
    // Finishing the old commit may have written a new index, so it is read again. The modules
    // below must be compared with what is named now.
    start = readIndex(cs);
    if (!start) return {false, start.error()};
  }

  uploads_.clear();
  std::optional<SyncError> firstFailure;
  std::vector<ModuleResult> results;
  // One time for the whole run, so the results of its modules carry the same stamp.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const modules::model::DataIFCList items = Items();
  for (const auto& item : items) {
    const std::string name(item->Name());
    log::FieldScope field("ORRERY_MODULE", name);
    // Checked before each module. Uploads made so far are dropped from memory only; those saved as
    // pending in the first account's cache are taken up when that account next syncs.
    if (accountChanged()) {
      uploads_.clear();
      return {false, Err(kErrConnect, "", Error("the account changed during the run"))};
    }
    LOG_DEBUG("同步item开始=========item.Name()={}", name);
    if (!switch_.SwitcherGet(name)) {
      LOG_DEBUG("The module({}) has been disabled", name);
      results.push_back({name, kStateNone, "switched off", now});
      continue;
    }
    outcome_ = Outcome::kUnchanged;
    auto [version, err] = SyncModule(cs, *item, start->index.Get(name));
    if (err) {
      LOG_ERROR("[Modules] [Sync] Failed: {} {}", name, err->Error());
      results.push_back({name, err->Code, err->Message, now});
      // A failing module does not stop the others. The first error is what Sync returns, and the
      // rest are found through LastRun.
      if (!firstFailure) firstFailure = err;
      continue;
    }
    results.push_back({name, kStateDone, "", now, outcome_});
    LOG_DEBUG("同步item结束itemVersion={}=========", version);
    if (!version.empty()) LOG_INFO("[Sync] module changed: {} {}", name, version);
  }

  std::optional<SyncError> err;
  if (uploads_.empty()) {
    LOG_DEBUG("[Modules] no changes");
  } else {
    // One index write names the uploads of all modules together. Their cache entries are settled
    // only if it succeeds.
    err = commitIndex(cs, *start, start->index, start->version.empty() ? "-" : start->version);
    if (!err) settleUploads();
    // These modules were entered as done when their upload was stored. Without the index write
    // other machines do not see it, so the entry is changed to the failure, which has to happen
    // before uploads_ is cleared.
    for (auto& r : results) {
      if (err && uploads_.count(r.Module)) {
        r.Code = err->Code;
        r.Message = err->Message;
      }
    }
    uploads_.clear();
  }
  {
    // The results are swapped in as a whole, so a reader never sees half a run. A run that broke
    // off earlier leaves the previous results standing.
    std::lock_guard lock(lastRunMu_);
    lastRun_ = std::move(results);
  }
  if (err) return {false, err};
  // Reached only when no index write failed, so old versions are not pruned while uploads of this
  // run wait to be named.
  pruneIfDue(cs);
  return {true, firstFailure};
}

// Runs at most once per interval for the same account, and at once after a change of account. The
// last time is held in memory, so a restarted daemon prunes in its first complete run. A steady
// clock is used because the wall clock can be set back or forward.
void Manager::pruneIfDue(storage::CloudStorage& cs) {
  const Retention& rule = env_.retention;
  if (rule.Off()) return;
  const auto now = std::chrono::steady_clock::now();
  if (lastPrune_ && pruneUser_ == runUser_ && now - *lastPrune_ < kPruneInterval) return;
  // Noted before the attempt, so a failed pruning also waits for the interval and is not repeated
  // in each run.
  lastPrune_ = now;
  pruneUser_ = runUser_;

  // The age rule needs wall-clock seconds, the unit in which versions carry their time.
  const std::int64_t unixNow = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  auto pruned = Prune(cs, rule, unixNow, knownIndex(runUser_));
  if (!pruned) {
    LOG_WARN("[Sync] pruning old versions failed: {}", pruned.error().Text());
    return;
  }
  noteIndex(runUser_, pruned->index);
  if (pruned->deleted == 0) return;
  LOG_INFO("[Sync] pruned {} old versions, {} objects kept", pruned->deleted, pruned->kept);
}

// Must be called only after the index write succeeded. The new entries carry no pending fields and
// are based on their own version, so the next run sees a module that is in step with the cloud.
void Manager::settleUploads() {
  for (const auto& [name, up] : uploads_) {
    keyring::LocalCache item{up->version, up->applied};
    item.Base = up->version;
    if (!up->landed) {
      // Named now, but not yet applied here.
      if (auto e = applyAndCache(name, std::move(item), up->before))
        LOG_WARN("[Sync Module] {}: applying the named upload failed: {}", name, e->Error());
      continue;
    }
    if (auto r = saveCache(name, item); !r)
      LOG_WARN("[Sync Module] {}: clearing the pending upload failed: {}", name, r.error().Text());
  }
}

// The time comes from the name of the newest index version, so it is the last index write by
// whichever machine made it. The run lock is not taken, and a running Sync does not hold this up.
// With no account signed in the answer is 0.
Result<std::int64_t> Manager::GetLastSyncTime() {
  if (userID() <= 0) return 0;
  auto conn = env_.connect();
  if (!conn) return tl::unexpected(conn.error());
  const std::int64_t user = userID();
  auto got = (*conn)->GetLatest(kIndexKey, knownIndex(user));
  if (!got) return tl::unexpected(got.error());
  noteIndex(user, got->Version);
  // VersionTime would also read shorter text as a number, so a version of the wrong length is
  // answered with 0 here.
  if (got->Version.size() != storage::kVersionLength) return 0;
  return VersionTime(got->Version);
}

}  // namespace orrery::sync
