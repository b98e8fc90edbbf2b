#include "sync/manager.h"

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
#include "keyring/local_cache.h"
#include "session/json_codec.h"
#include "sync/modules/background/background.h"
#include "sync/modules/modules.h"
#include "sync/modules/network/network.h"
#include "sync/storage/storage.h"

namespace orrery::modules {

// One module uploaded by the current run: what the index write needs to
// merge this run's changes again into a newer record.
struct Manager::Uploaded {
  std::shared_ptr<const model::DataIFC> proto;
  std::unique_ptr<model::DataIFC> local;  // L as read this run
  std::unique_ptr<model::DataIFC> cache;  // K before this run, null when none
  bool firstNetwork = false;              // uploaded by the network first-sync step
  std::string base;                       // index version the run started from
  std::string version;                    // version this run uploaded
};

namespace {

SyncError Err(StateType code, std::string module, const Error& e) {
  return SyncError{code, std::move(module), e.Text()};
}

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
  return base + "/orrery-orreryid-daemon";
}

// Unix seconds of a store version (its first ten digits).
std::int64_t VersionTime(std::string_view version) {
  std::int64_t t = 0;
  for (char c : version.substr(0, 10)) {
    if (c < '0' || c > '9') return 0;
    t = t * 10 + (c - '0');
  }
  return t;
}

// What a store version looks like; anything else names no object of a key.
bool PlausibleVersion(std::string_view v) {
  return v.size() == storage::kVersionLength && v.find('/') == std::string_view::npos &&
         v.find('.') == std::string_view::npos && VersionTime(v) > 0;
}

// A fresh record of proto decoded from text, seen as proto's record.
Result<std::unique_ptr<model::DataIFC>> Decode(const model::DataIFC& proto, std::string_view text) {
  auto record = proto.Model();
  if (auto r = record->Unmarshal(text); !r) return tl::unexpected(r.error());
  if (proto.ToIFC(*record) == nullptr) return Fail("record of another module");
  return record;
}

}  // namespace

// ---- StateType, SyncError, ModuleIndex ----

std::string StateType::Message() const {
  if (v_ == 100) return "Synchronizing";
  if (v_ == 200) return "Synchronized";
  return "";
}

std::string SyncError::Error() const {
  session::codec::Writer w;
  w.Int64("code", Code);
  w.String("module", Module);
  w.String("message", Message);
  return std::move(w).Finish();
}

Result<> SyncError::Unmarshal(std::string_view text) {
  std::int64_t code = Code;
  auto r = session::codec::Decode(text, "SyncError",
                                  {{"code", &code}, {"module", &Module}, {"message", &Message}});
  Code = static_cast<std::int32_t>(code);
  return r;
}

std::string* ModuleIndex::field(std::string_view name) {
  if (name == "appearance") return &Appearance;
  if (name == "audio") return &Audio;
  if (name == "background") return &Background;
  if (name == "dock") return &Dock;
  if (name == "launcher") return &Launcher;
  if (name == "network") return &Network;
  if (name == "peripherals") return &Peripherals;
  if (name == "power") return &Power;
  if (name == "screen_edge") return &ScreenEdge;
  if (name == "screensaver") return &Screensaver;
  if (name == "updater") return &Updater;
  return nullptr;
}

std::string ModuleIndex::Get(std::string_view name) const {
  const std::string* f = const_cast<ModuleIndex*>(this)->field(name);
  return f != nullptr ? *f : "";
}

bool ModuleIndex::Update(std::string_view name, const std::string& version) {
  std::string* f = field(name);
  if (f == nullptr || *f == version) return false;
  *f = version;
  return true;
}

std::string ModuleIndex::Bytes() const {
  session::codec::Writer w;
  w.String("appearance", Appearance);
  w.String("audio", Audio);
  w.String("background", Background);
  w.String("dock", Dock);
  w.String("launcher", Launcher);
  w.String("network", Network);
  w.String("peripherals", Peripherals);
  w.String("power", Power);
  w.String("screen_edge", ScreenEdge);
  w.String("screensaver", Screensaver);
  w.String("updater", Updater);
  return std::move(w).Finish();
}

Result<> ModuleIndex::Unmarshal(std::string_view text) {
  return session::codec::Decode(text, "ModuleIndex",
                                {{"appearance", &Appearance},
                                 {"audio", &Audio},
                                 {"background", &Background},
                                 {"dock", &Dock},
                                 {"launcher", &Launcher},
                                 {"network", &Network},
                                 {"peripherals", &Peripherals},
                                 {"power", &Power},
                                 {"screen_edge", &ScreenEdge},
                                 {"screensaver", &Screensaver},
                                 {"updater", &Updater}});
}

// ---- Manager ----

Manager::Manager(std::string hwID, const storage::TokenSource* token, ManagerEnv env)
    : hwID_(std::move(hwID)),
      token_(token),
      env_(std::move(env)),
      switch_(env_.home, [token] { return token != nullptr ? token->UserID() : 0; }) {
  if (!env_.session_bus) env_.session_bus = [] { return bus::SessionBus(); };
  if (!env_.connect) {
    env_.connect = [this] { return storage::CloudConnect(token_, hwID_); };
  }
  initItemDataMap();
}

Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> NewManager(std::int64_t, const std::string& hwID,
                                            const storage::TokenSource* token, ManagerEnv env) {
  if (env.home.empty()) env.home = Home();
  if (env.state_dir.empty()) env.state_dir = StateDir(env.home);
  return std::make_unique<Manager>(hwID, token, std::move(env));
}

std::int64_t Manager::userID() const { return token_ != nullptr ? token_->UserID() : 0; }

void Manager::initItemDataMap() {
  auto prototypes = NewModulePrototypes(env_.home);
  std::unique_lock lock(itemsLocker_);
  for (const auto& p : prototypes) itemDataMap_[std::string(p->Name())] = p;
}

std::shared_ptr<model::DataIFC> Manager::prototype(const std::string& name) const {
  std::shared_lock lock(itemsLocker_);
  auto it = itemDataMap_.find(name);
  return it != itemDataMap_.end() ? it->second : nullptr;
}

void Manager::LoadSwitcher() {
  initItemDataMap();
  switch_.loadSwitcher();
}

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

model::DataIFCList Manager::Items() const {
  std::shared_lock lock(itemsLocker_);
  return items_;
}

std::optional<ModuleBusInfo> Manager::BusInfo(const std::string& name) const {
  std::shared_lock lock(itemBusLocker_);
  auto it = itemBusSet_.find(name);
  if (it == itemBusSet_.end()) return std::nullopt;
  return it->second;
}

SyncResult<std::optional<Manager::Local>> Manager::getModuleInfo(const model::DataIFC& proto) {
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
  auto conn = env_.session_bus();
  if (!conn) return tl::unexpected(Err(kErrModuleGet, name, conn.error()));
  auto reply =
      (*conn)->Call(info->ServiceName, info->Path, kConfigInterface, "Get", {}, env_.call_timeout);
  if (!reply) return tl::unexpected(Err(kErrModuleGet, name, reply.error()));
  auto args = bus::ReadArgs<std::vector<std::uint8_t>>(*reply);
  if (!args) return tl::unexpected(Err(kErrModuleGet, name, args.error()));
  const auto& bytes = std::get<0>(*args);
  LOG_DEBUG("[Module] Get data: {}", name);
  if (bytes.empty()) return std::nullopt;
  Local local;
  local.raw.assign(bytes.begin(), bytes.end());
  auto record = Decode(proto, local.raw);
  if (!record) return tl::unexpected(Err(kErrModuleInvalid, name, record.error()));
  local.record = std::move(*record);
  if (auto* bg = dynamic_cast<background::Data*>(local.record.get())) bg->Parse();
  return std::optional<Local>(std::move(local));
}

SyncResult<std::optional<Manager::Cloud>> Manager::getModuleCloudInfo(storage::CloudStorage& conn,
                                                                      const model::DataIFC& proto,
                                                                      const std::string& version) {
  const std::string name(proto.Name());
  auto got = conn.Get(name, storage::GetOptions{version});
  if (!got) {
    if (got.error().RootCause().Is(storage::ErrNotFound)) return std::nullopt;
    return tl::unexpected(Err(kErrModuleRead, name, got.error()));
  }
  if (got->Content.empty()) return std::nullopt;
  auto record = Decode(proto, got->Content);
  if (!record) return tl::unexpected(Err(kErrModuleInvalid, name, record.error()));
  return std::optional<Cloud>(Cloud{std::move(*record), version});
}

std::optional<Manager::Cache> Manager::getModuleCacheInfo(const model::DataIFC& proto) {
  auto cache = keyring::LoadLocalCache(proto.Name(), userID());
  if (!cache || cache->Data.empty()) return std::nullopt;
  auto record = Decode(proto, cache->Data);
  if (!record) return std::nullopt;
  return Cache{std::move(*record), cache->Version};
}

std::optional<SyncError> Manager::setModuleAndSaveCache(const std::string& name,
                                                        const std::string& data,
                                                        const std::string& version) {
  if (name == background::Data::kName) {
    // The record's data stays out of the log.
    LOG_DEBUG("set module:[{}] data:[{} bytes] version:[{}]", name, data.size(), version);
  }
  if (auto info = BusInfo(name)) {
    LOG_DEBUG("[Modules] [Set] local data: {}", name);
    auto conn = env_.session_bus();
    if (!conn) return Err(kErrModuleApply, name, conn.error());
    auto r = (*conn)->Call(info->ServiceName, info->Path, kConfigInterface, "Set",
                           {bus::Value::Bytes(data)}, env_.call_timeout);
    if (!r) return Err(kErrModuleApply, name, r.error());
  } else {
    LOG_DEBUG("[Modules] the module no bus info register: {}", name);
  }
  if (auto r = keyring::SaveLocalCache(name, userID(), session::LocalCache{version, data}); !r)
    return Err(kErrModuleApply, name, r.error());
  return std::nullopt;
}

Result<> Manager::handleBackgroundFiles(std::string_view name, model::DataIFC& record,
                                        bool upload) {
  if (name != background::Data::kName) return {};
  auto* bg = dynamic_cast<background::Data*>(&record);
  if (bg == nullptr || !bg->SlideShow.empty()) return {};
  auto conn = env_.connect();
  if (!conn) return tl::unexpected(conn.error());
  if (!env_.background_files) return {};
  return env_.background_files(**conn, record, upload);
}

std::pair<std::string, std::optional<SyncError>> Manager::upload(storage::CloudStorage& conn,
                                                                 const std::string& name,
                                                                 const std::string& content,
                                                                 const std::string& applied) {
  auto v = conn.Set(name, content, storage::SetOptions{.NewVersion = true});
  if (!v) {
    LOG_ERROR("[Sync Module] upload module failed. name:{}, error:{}", name, v.error().Text());
    return {"", Err(kErrModuleUpload, name, v.error())};
  }
  if (auto e = setModuleAndSaveCache(name, applied, *v)) {
    LOG_ERROR("[Sync Module] save module cache failed. name:{},err={}", name, e->Error());
  }
  return {*v, std::nullopt};
}

std::pair<std::string, std::optional<SyncError>> Manager::SyncModule(
    storage::CloudStorage& conn, const model::DataIFC& proto, const std::string& cloudVersion) {
  const std::string name(proto.Name());
  auto local = getModuleInfo(proto);
  if (!local) return {"", local.error()};
  if (!*local) {
    LOG_DEBUG("not get current data: disabled or no register for {}", name);
    return {"", std::nullopt};
  }
  model::DataIFC& L = *(*local)->record;

  std::optional<Cloud> cloud;
  if (!cloudVersion.empty()) {
    auto c = getModuleCloudInfo(conn, proto, cloudVersion);
    if (!c) return {"", c.error()};
    cloud = std::move(*c);
  }

  auto up = std::make_unique<Uploaded>();
  up->base = cloudVersion;  // what the index named, also when its object is gone
  std::string content, applied;
  auto cache = getModuleCacheInfo(proto);

  if (!cloud) {
    if (auto r = handleBackgroundFiles(name, L, true); !r)
      return {"", Err(kErrModuleRead, name, r.error())};
    content = name == background::Data::kName ? L.Marshal() : (*local)->raw;
    applied = content;
  } else if (cache) {
    model::DataIFC& C = *cloud->record;
    if (L.Equal(*cache->record)) {
      LOG_DEBUG("[Sync Module] cur  equal cache:{}", name);
      if (cloudVersion > cache->version) {
        if (auto r = handleBackgroundFiles(name, C, false); !r)
          return {"", Err(kErrModuleRead, name, r.error())};
        return {"", setModuleAndSaveCache(name, C.GenCache(L).Marshal(), cloudVersion)};
      }
      if (cloudVersion < cache->version) {
        // This machine uploaded and cached a newer version that the index
        // never named (its run ended before the index write, or the write
        // failed): name it now, or the change would stay invisible to the
        // other machines until the next local edit.
        LOG_INFO("[Sync Module] {}: naming this machine's last upload in the index", name);
        up->proto = proto.Model();
        up->local = std::move((*local)->record);
        up->cache = std::move(cache->record);
        up->version = cache->version;
        uploads_[name] = std::move(up);
        return {cache->version, std::nullopt};
      }
      LOG_DEBUG(
          "[Sync Module] cloudVersion cache:{}, cacheVersion "
          "cache:{}，本地版本大于云端版本，不同步",
          cloudVersion, cache->version);
      return {"", std::nullopt};
    }
    C.Merge(L, *cache->record);
    if (auto r = handleBackgroundFiles(name, C, true); !r)
      return {"", Err(kErrModuleRead, name, r.error())};
    content = C.Marshal();
    applied = C.GenCache(L).Marshal();
  } else {
    model::DataIFC& C = *cloud->record;
    // The first sync of this module here: the cloud's record goes over
    // this machine's own settings, which are kept first.
    if (!C.Equal(L)) {
      if (auto r = saveFirstSyncBackup(name, (*local)->raw); !r) {
        LOG_ERROR("[Sync Module] {}: first-sync backup failed, not applying: {}", name,
                  r.error().Text());
        return {"", Err(kErrModuleApply, name, Error::Wrap("first-sync backup", r.error()))};
      }
    }
    if (auto r = handleBackgroundFiles(name, C, false); !r)
      return {"", Err(kErrModuleRead, name, r.error())};
    auto* net = dynamic_cast<network::Data*>(&C);
    auto* localNet = dynamic_cast<network::Data*>(&L);
    if (net != nullptr && localNet != nullptr && network::workaroundNetwork(*net, *localNet)) {
      LOG_DEBUG("network connections changed, upload and set");
      content = C.Marshal();
      applied = C.GenCache(L).Marshal();
      up->firstNetwork = true;
    } else {
      return {"", setModuleAndSaveCache(name, C.GenCache(L).Marshal(), cloudVersion)};
    }
  }

  auto [version, err] = upload(conn, name, content, applied);
  if (!err) {
    up->proto = proto.Model();  // a fresh record only stands for the module's type
    up->local = std::move((*local)->record);
    if (cache) up->cache = std::move(cache->record);
    up->version = version;
    uploads_[name] = std::move(up);
  }
  return {version, err};
}

SyncResult<ModuleIndex> Manager::readIndex(storage::CloudStorage& conn) {
  ModuleIndex idx;
  auto got = conn.GetLatest(kIndexKey);
  if (!got) {
    if (got.error().RootCause().Is(storage::ErrNotFound)) {
      LOG_DEBUG("第一次同步没取到idxInfo...........");
      return idx;
    }
    return tl::unexpected(Err(kErrIndexRead, kIndexKey, got.error()));
  }
  if (got->Content.empty()) return idx;
  if (auto r = idx.Unmarshal(got->Content); !r)
    return tl::unexpected(Err(kErrIndexInvalid, kIndexKey, r.error()));
  return idx;
}

std::pair<std::string, std::optional<SyncError>> Manager::remerge(storage::CloudStorage& conn,
                                                                  Uploaded& up,
                                                                  const std::string& version) {
  const std::string name(up.proto->Name());
  std::unique_ptr<model::DataIFC> newer;
  if (!version.empty()) {
    auto c = getModuleCloudInfo(conn, *up.proto, version);
    if (!c) return {"", c.error()};
    if (*c) newer = std::move((*c)->record);
  }
  const std::string newerBefore = newer ? newer->Marshal() : std::string();
  model::DataIFC& L = *up.local;
  if (!newer) {
    // The newer index names no readable record: this run's record stands.
    newer = up.proto->Model();
    if (auto r = newer->Unmarshal(L.Marshal()); !r)
      return {"", Err(kErrModuleInvalid, name, r.error())};
  } else if (up.cache) {
    newer->Merge(L, *up.cache);
  } else if (up.firstNetwork) {
    auto* net = dynamic_cast<network::Data*>(newer.get());
    auto* localNet = dynamic_cast<network::Data*>(&L);
    if (net != nullptr && localNet != nullptr) network::workaroundNetwork(*net, *localNet);
  } else {
    // No cache: every local setting counts as this run's change.
    newer = up.proto->Model();
    if (auto r = newer->Unmarshal(L.Marshal()); !r)
      return {"", Err(kErrModuleInvalid, name, r.error())};
  }
  const std::string content = newer->Marshal();
  const std::string applied = newer->GenCache(L).Marshal();
  if (!version.empty() && version > up.version && content == newerBefore) {
    // The newer record already carries this run's changes (its writer saw
    // them): apply and cache it, no upload. (A record older than this
    // run's own upload is uploaded again, so that the index always names
    // the newest object of a module.)
    if (auto e = setModuleAndSaveCache(name, applied, version)) return {"", e};
    up.base = version;
    up.version = version;
    return {version, std::nullopt};
  }
  if (auto r = handleBackgroundFiles(name, *newer, true); !r)
    return {"", Err(kErrModuleRead, name, r.error())};
  auto [v, err] = upload(conn, name, newer->Marshal(), applied);
  if (!err) {
    up.base = version;
    up.version = v;
  }
  return {v, err};
}

std::pair<bool, std::optional<SyncError>> Manager::Sync() {
  std::lock_guard run(runMu_);
  LOG_DEBUG("[Modules] start sync...");
  if (!switch_.SwitcherGet("enabled")) {
    LOG_WARN("[Modules] sync has been disabled");
    return {false, std::nullopt};
  }
  auto conn = env_.connect();
  if (!conn) {
    LOG_WARN("[Modules] Failed to connect cloud: {}", conn.error().Text());
    return {false, Err(kErrConnect, "", conn.error())};
  }
  storage::CloudStorage& cs = **conn;
  cs.StartRun();

  auto index = readIndex(cs);
  if (!index) return {false, index.error()};
  LOG_DEBUG("idxInfo={}=======", index->Bytes());

  uploads_.clear();
  const model::DataIFCList items = Items();
  for (const auto& item : items) {
    const std::string name(item->Name());
    LOG_DEBUG("同步item开始=========item.Name()={}", name);
    if (!switch_.SwitcherGet(name)) {
      LOG_DEBUG("The module({}) has been disabled", name);
      continue;
    }
    auto [version, err] = SyncModule(cs, *item, index->Get(name));
    if (err) {
      LOG_ERROR("[Modules] [Sync] Failed: {} {}", name, err->Error());
      continue;
    }
    LOG_DEBUG("同步item结束itemVersion={}=========", version);
    if (!version.empty()) LOG_INFO("[Sync] module changed: {} {}", name, version);
  }

  if (uploads_.empty()) {
    LOG_DEBUG("[Modules] no changes");
    return {true, std::nullopt};
  }

  auto err = commitIndex(cs, *index);
  uploads_.clear();
  if (err) return {false, err};
  return {true, std::nullopt};
}

std::optional<SyncError> Manager::commitIndex(storage::CloudStorage& cs, const ModuleIndex& index) {
  // Optimistic concurrency: start from the index as it is now, keep what
  // others wrote for modules this run did not upload, and merge this run's
  // changes again into what others uploaded of the same module.
  ModuleIndex latest = index;
  for (int reread = 0; reread < kIndexRereads; ++reread) {
    auto now = readIndex(cs);
    if (!now) {
      LOG_ERROR("cloudKeyIndex re-read fail err={}", now.error().Error());
      return now.error();
    }
    latest = *now;
    bool moved = false;
    for (auto& [name, up] : uploads_) {
      const std::string current = latest.Get(name);
      if (current == up->base || current == up->version) continue;
      LOG_INFO("[Modules] {} changed in the cloud during the run, merging again", name);
      auto [v, err] = remerge(cs, *up, current);
      if (err) {
        // This run's upload stands; its record and cache agree.
        LOG_ERROR("[Modules] merge again failed: {} {}", name, err->Error());
        up->base = current;
      } else {
        moved = true;
      }
    }
    if (!moved) break;
  }
  for (const auto& [name, up] : uploads_) latest.Update(name, up->version);

  auto written = writeIndex(cs, latest);
  if (!written) return written.error();
  checkIndexAfterWrite(cs, *written);
  return std::nullopt;
}

SyncResult<std::string> Manager::writeIndex(storage::CloudStorage& cs, const ModuleIndex& idx) {
  const std::string bytes = idx.Bytes();
  auto w = cs.Set(kIndexKey, bytes, storage::SetOptions{.NewVersion = true});
  LOG_DEBUG("==========[Modules] will update index to:{},err={}", bytes,
            w ? std::string("<nil>") : w.error().Text());
  if (!w) {
    LOG_ERROR("cloudKeyIndex set fail err={}", w.error().Text());
    return tl::unexpected(Err(kErrIndexUpload, kIndexKey, w.error()));
  }
  return *w;
}

void Manager::checkIndexAfterWrite(storage::CloudStorage& cs, std::string written) {
  // Another machine whose last re-read came just before this write landed
  // writes its index over ours and drops this run's versions. A moment
  // after the write, look again: where the newest index names another
  // version of a module this run uploaded, merge this run's changes into
  // that record (nothing to do when it already carries them) and write
  // the index again.
  for (int check = 0; check < kIndexRereads; ++check) {
    if (env_.index_settle.count() > 0) std::this_thread::sleep_for(env_.index_settle);
    auto got = cs.GetLatest(kIndexKey);
    if (!got || got->Version == written) return;
    ModuleIndex now;
    if (auto r = now.Unmarshal(got->Content); !r) return;
    bool uploaded = false;
    for (auto& [name, up] : uploads_) {
      const std::string current = now.Get(name);
      if (current == up->version) continue;
      LOG_INFO("[Modules] {} replaced in the cloud after the index write, merging again", name);
      auto [v, err] = remerge(cs, *up, current);
      if (err) {
        LOG_ERROR("[Modules] merge again failed: {} {}", name, err->Error());
        continue;
      }
      if (v != current) uploaded = true;
      now.Update(name, v);
    }
    if (!uploaded) return;
    auto w = writeIndex(cs, now);
    if (!w) return;
    written = *w;
  }
}

Result<std::int64_t> Manager::GetLastSyncTime() {
  if (userID() <= 0) return 0;
  auto conn = env_.connect();
  if (!conn) return tl::unexpected(conn.error());
  auto got = (*conn)->GetLatest(kIndexKey);
  if (!got) return tl::unexpected(got.error());
  if (got->Version.size() != storage::kVersionLength) return 0;
  return VersionTime(got->Version);
}

// ---- history and restore ----

std::string Manager::BackupFile(const std::string& name) const {
  return fmt::format("{}/backups/{}/{}.json", env_.state_dir, userID(), name);
}

Result<> Manager::saveFirstSyncBackup(const std::string& name, const std::string& local) {
  const std::string path = BackupFile(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};  // the first backup stays
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto r = MakeDirs(dir, 0700); !r) return r;
  if (auto r = WriteFileAtomic(path, local, 0600); !r) return r;
  LOG_INFO("[Sync Module] {}: this machine's settings kept before its first sync", name);
  return {};
}

Result<std::vector<ModuleVersion>> Manager::ListVersions(const std::string& name) {
  if (!prototype(name)) return Fail(fmt::format("unknown module \"{}\"", name));
  auto conn = env_.connect();
  if (!conn) return Fail(Error::Wrap("connect to cloud storage", conn.error()));
  auto index = readIndex(**conn);
  if (!index) return Fail(Error::Wrap("read the index", Error(index.error().Message)));
  auto listed = (*conn)->Versions(name);
  if (!listed) return Fail(Error::Wrap("list the versions", listed.error()));
  const std::string current = index->Get(name);

  std::vector<ModuleVersion> out;
  for (const auto& o : *listed) {
    if (!PlausibleVersion(o.Version)) continue;
    out.push_back({o.Version, VersionTime(o.Version), o.Size, o.Version == current});
  }
  struct stat st {};
  if (::stat(BackupFile(name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
    out.push_back({kBackupVersion, static_cast<std::int64_t>(st.st_mtime),
                   static_cast<std::int64_t>(st.st_size), false});
  std::sort(out.begin(), out.end(), [](const ModuleVersion& a, const ModuleVersion& b) {
    return a.Time != b.Time ? a.Time > b.Time : a.Version > b.Version;
  });
  return out;
}

Result<> Manager::Restore(const std::string& name, const std::string& version) {
  std::lock_guard run(runMu_);
  const auto proto = prototype(name);
  if (!proto) return Fail(fmt::format("unknown module \"{}\"", name));
  if (!switch_.SwitcherGet("enabled")) return Fail("settings sync is switched off");
  if (!switch_.SwitcherGet(name))
    return Fail(fmt::format("sync of module {} is switched off", name));
  if (!BusInfo(name))
    return Fail(fmt::format("no settings daemon has registered module {} on this machine", name));
  const bool fromBackup = version == kBackupVersion;
  if (!fromBackup && !PlausibleVersion(version))
    return Fail(fmt::format("\"{}\" is not a version of module {}", version, name));

  auto conn = env_.connect();
  if (!conn) return Fail(Error::Wrap("connect to cloud storage", conn.error()));
  storage::CloudStorage& cs = **conn;
  cs.StartRun();
  auto index = readIndex(cs);
  if (!index) return Fail(Error::Wrap("read the index", Error(index.error().Message)));

  std::string content;
  if (fromBackup) {
    auto b = ReadWholeFile(BackupFile(name), kMaxBackupBytes);
    if (!b) {
      if (IsNotExist(b.error()))
        return Fail(fmt::format("module {} has no first-sync backup on this machine", name));
      return Fail(Error::Wrap("read the first-sync backup", b.error()));
    }
    content = std::move(*b);
  } else {
    auto got = cs.Get(name, storage::GetOptions{version});
    if (!got) {
      if (got.error().RootCause().Is(storage::ErrNotFound))
        return Fail(fmt::format("module {} has no version {} in cloud storage", name, version));
      return Fail(Error::Wrap("read version " + version, got.error()));
    }
    content = std::move(got->Content);
  }
  auto record = Decode(*proto, content);
  if (!record)
    return Fail(Error::Wrap(fmt::format("version {} of module {}", version, name), record.error()));

  auto local = getModuleInfo(*proto);
  if (!local) return Fail(Error::Wrap("read the current settings", Error(local.error().Message)));
  auto cache = getModuleCacheInfo(*proto);
  // A wallpaper of the backup goes up with it; one of a stored version
  // comes down before it is applied.
  if (auto r = handleBackgroundFiles(name, **record, fromBackup); !r)
    return Fail(Error::Wrap("wallpaper files", r.error()));
  if (name == background::Data::kName) content = (*record)->Marshal();
  const std::string applied =
      *local ? (*record)->GenCache(*(*local)->record).Marshal() : (*record)->Marshal();

  auto v = cs.Set(name, content, storage::SetOptions{.NewVersion = true});
  if (!v) return Fail(Error::Wrap("upload", v.error()));
  LOG_INFO("[Restore] {}: version {} uploaded again as {}", name, version, *v);
  const auto applyErr = setModuleAndSaveCache(name, applied, *v);

  // Named in the index like a local change: this restore's change is the
  // restored record against the cache, merged again into a version
  // another machine names meanwhile.
  auto up = std::make_unique<Uploaded>();
  up->proto = proto->Model();
  auto restored = Decode(*proto, content);
  if (!restored) return Fail(restored.error());
  up->local = std::move(*restored);
  if (cache) up->cache = std::move(cache->record);
  up->base = index->Get(name);
  up->version = *v;
  uploads_.clear();
  uploads_[name] = std::move(up);
  auto err = commitIndex(cs, *index);
  uploads_.clear();
  if (err) return Fail(Error::Wrap("write the index", Error(err->Message)));
  if (applyErr)
    return Fail(Error::Wrap("the version is current in the cloud; applying it here failed",
                            Error(applyErr->Message)));
  return {};
}

}  // namespace orrery::modules
