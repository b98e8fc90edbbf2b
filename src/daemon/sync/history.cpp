// History and restore: the versions of a module kept in the store and this
// machine's first-sync backup of it, and making one of them current again
// the way a local change becomes current.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "sync/errors.h"
#include "sync/manager.h"
#include "sync/manager_internal.h"
#include "sync/storage/storage.h"

namespace orrery::sync {
namespace {

// The refusals of the history methods, each with its error name.
Error UnknownModule(const std::string& name) {
  return errors::Typed(errors::kUnknownModule, fmt::format("unknown module \"{}\"", name));
}
Error NotAVersion(const std::string& version, const std::string& name) {
  return errors::Typed(errors::kUnknownVersion,
                       fmt::format("\"{}\" is not a version of module {}", version, name));
}
Error NoSettingsDaemon(const std::string& name) {
  return errors::Typed(
      errors::kNoSettingsDaemon,
      fmt::format("no settings daemon has registered module {} on this machine", name));
}

}  // namespace

using internal::Decode;
using internal::PlausibleVersion;
using internal::VersionTime;

// The path is keyed by the signed-in account, so two accounts on one machine never share a backup:
// with state directory /s, account 42 and module network it is /s/backups/42/network.json. Callers
// pass a name that belongs to a known prototype, so no free text reaches the path.
std::string Manager::BackupFile(const std::string& name) const {
  return fmt::format("{}/backups/{}/{}.json", env_.state_dir, userID(), name);
}

// SyncModule calls this before the cloud's record goes over settings that differ from it, and
// gives up on the apply when this fails. The text kept is the settings daemon's raw answer, not a
// decoded and rewritten record.
Result<> Manager::saveFirstSyncBackup(const std::string& name, const std::string& local) {
  const std::string path = BackupFile(name);
  struct stat st {};
  // lstat does not follow links, so whatever already has this name counts as a backup. A module
  // can go through its first sync again when its cache entry is lost, and by then the local
  // settings may already be the cloud's; overwriting would lose the machine's own.
  if (::lstat(path.c_str(), &st) == 0) return {};  // the first backup stays
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // Directory and file are open to their owner alone, since a module's settings may contain
  // network secrets.
  if (auto r = MakeDirs(dir, 0700); !r) return r;
  if (auto r = WriteFileAtomic(path, local, 0600); !r) return r;
  LOG_INFO("[Sync Module] {}: this machine's settings kept before its first sync", name);
  return {};
}

// Store versions and the local backup go into one list, newest first. The module name is checked
// before anything touches the network.
Result<std::vector<ModuleVersion>> Manager::ListVersions(const std::string& name) {
  if (!prototype(name)) return Fail(UnknownModule(name));
  auto conn = env_.connect();
  if (!conn) return Fail(Error::Wrap("connect to cloud storage", conn.error()));
  // readIndex reports a SyncError, of which only the message is carried into the new error, so the
  // caller sees this case under the name Failed.
  auto index = readIndex(**conn);
  if (!index) return Fail(Error::Wrap("read the index", Error(index.error().Message)));
  auto listed = (*conn)->Versions(name);
  if (!listed) return Fail(Error::Wrap("list the versions", listed.error()));
  const std::string current = index->index.Get(name);

  std::vector<ModuleVersion> out;
  for (const auto& o : *listed) {
    // Objects whose names do not look like versions are passed over; their time could not be
    // worked out, and Restore would refuse them.
    if (!PlausibleVersion(o.Version)) continue;
    out.push_back({o.Version, VersionTime(o.Version), o.Size, o.Version == current});
  }
  // The backup has no version to take a time from, so its modification time stands in. It is never
  // marked current, because the index names only cloud versions.
  struct stat st {};
  if (::stat(BackupFile(name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
    out.push_back({kBackupVersion, static_cast<std::int64_t>(st.st_mtime),
                   static_cast<std::int64_t>(st.st_size), false});
  // Entries of the same second are ordered by their version text, which keeps the order the same
  // from call to call.
  std::sort(out.begin(), out.end(), [](const ModuleVersion& a, const ModuleVersion& b) {
    return a.Time != b.Time ? a.Time > b.Time : a.Version > b.Version;
  });
  return out;
}

// The paging mark is exclusive: with the oldest cloud version of one page as before, the next page
// starts with the version just below it. An empty mark starts at the newest.
Result<std::vector<ModuleVersion>> Manager::ListVersionsPage(const std::string& name,
                                                             const std::string& before,
                                                             std::size_t limit) {
  if (!prototype(name)) return Fail(UnknownModule(name));
  if (!before.empty() && !PlausibleVersion(before)) return Fail(NotAVersion(before, name));
  if (limit == 0) return Fail("a page holds at least one version");
  auto conn = env_.connect();
  if (!conn) return Fail(Error::Wrap("connect to cloud storage", conn.error()));
  auto index = readIndex(**conn);
  if (!index) return Fail(Error::Wrap("read the index", Error(index.error().Message)));
  const std::string current = index->index.Get(name);

  // The versions before the page's start, from the newest window that
  // holds a page of them; the last try lists them all.
  const std::int64_t top = before.empty() ? std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()
                                          : VersionTime(before);
  std::vector<storage::ListObject> versions;
  std::vector<int> windows(std::begin(storage::kLookBackDays), std::end(storage::kLookBackDays));
  windows.push_back(0);  // everything
  for (const int days : windows) {
    // For a 7-day window and a top of 1700000000 this gives 1700000000 - 604800 = 1699395200. The
    // listing then starts at that number, written with ten digits so that it compares as text with
    // the leading digits of a version.
    const std::int64_t from = top - std::int64_t{days} * 86400;
    // A negative start would be written with a minus sign and no longer compare with version
    // names. The final entry, 0, is exempt because it lists without a start.
    if (days != 0 && from < 0) continue;
    auto listed = (*conn)->Versions(name, days == 0 ? std::string() : fmt::format("{:010}", from));
    if (!listed) return Fail(Error::Wrap("list the versions", listed.error()));
    // Each wider window lists the narrower one's versions again, so the earlier result is dropped
    // rather than added to.
    versions.clear();
    for (const auto& o : *listed) {
      if (PlausibleVersion(o.Version) && (before.empty() || o.Version < before))
        versions.push_back(o);
    }
    if (versions.size() >= limit) break;
  }
  // Newest first before the cut below, so that resize drops the oldest of the versions found and
  // the page stays next to its mark.
  std::sort(versions.begin(), versions.end(),
            [](const auto& a, const auto& b) { return a.Version > b.Version; });
  const bool last = versions.size() <= limit;
  if (!last) versions.resize(limit);

  std::vector<ModuleVersion> out;
  for (const auto& o : versions) {
    // The listing does not carry metadata: one small request per version
    // on the page. A version without it (or a failed request) names no
    // machine; the page is still right.
    std::string machine;
    if (auto meta = (*conn)->Metadata(name, o.Version)) {
      if (auto it = meta->find(std::string(kMachineMetadata)); it != meta->end())
        machine = ToValidUTF8(it->second);
    } else {
      LOG_DEBUG("[History] {} {}: no metadata: {}", name, o.Version, meta.error().Text());
    }
    out.push_back({o.Version, VersionTime(o.Version), o.Size, o.Version == current, machine});
  }
  struct stat st {};
  if (::stat(BackupFile(name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto t = static_cast<std::int64_t>(st.st_mtime);
    // On the page whose time span holds it: younger than the page's start,
    // and not older than its last entry unless this is the last page.
    if ((before.empty() || t < VersionTime(before)) &&
        (last || out.empty() || t >= out.back().Time))
      out.push_back({kBackupVersion, t, static_cast<std::int64_t>(st.st_size), false});
  }
  // The backup was appended last and moves to its place by time here. It comes on top of the
  // limit, so a page asked for 20 versions can hold 21 entries.
  std::stable_sort(out.begin(), out.end(), [](const ModuleVersion& a, const ModuleVersion& b) {
    return a.Time != b.Time ? a.Time > b.Time : a.Version > b.Version;
  });
  return out;
}

namespace {

// The leaves of a record: objects member by member, arrays of objects item
// by item, anything else whole.
void Flatten(const nlohmann::json& v, const std::string& path,
             std::map<std::string, const nlohmann::json*>& out) {
  // Path parts are joined with dots and array items are named by position:
  // {"a":{"b":1},"l":[{"x":2}]} gives the leaves a.b and l.0.x.
  const auto join = [&](const std::string& k) { return path.empty() ? k : path + "." + k; };
  // An empty object is kept as a leaf of its own. Walking into it would add nothing to the map,
  // and a diff could not tell it from a missing setting.
  if (v.is_object() && !v.empty()) {
    for (const auto& [k, item] : v.items()) Flatten(item, join(k), out);
    return;
  }
  // all_of is true for an empty array, hence the separate check, which keeps such an array as a
  // leaf. Items are matched by position alone, so one inserted at the front shows up as a change
  // in the items after it.
  if (v.is_array() && !v.empty() &&
      std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_object(); })) {
    for (std::size_t i = 0; i < v.size(); ++i) Flatten(v[i], join(std::to_string(i)), out);
    return;
  }
  // A record that is itself a single leaf has no path and is filed under a dot. The map holds
  // pointers into the caller's JSON, which must outlive it.
  out[path.empty() ? std::string(".") : path] = &v;
}

// A setting absent on one side gives empty text, which differs from a setting whose value is an
// empty string: that one is written as two quotes.
std::string Shown(const nlohmann::json* v, bool hidden) {
  if (v == nullptr) return {};
  // With the replace handler, invalid UTF-8 in a value is substituted; the default handler would
  // throw out of the diff.
  const std::string text = v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!hidden) return text;
  // A hidden value is shown as the first 12 hex digits of its hash, so a reader can see that two
  // values differ without seeing either. It is written as a JSON string, like the other texts.
  return nlohmann::json("sha256:" + SHA256Hex(text).substr(0, 12)).dump();
}

// A network connection's file holds its secrets (Wi-Fi keys among them).
bool NetworkSecret(std::string_view setting) { return setting.ends_with(".contents"); }

}  // namespace

// The settings of both sides are gathered into one sorted set and those that are equal are
// dropped. For local {"a":1,"b":2} and version {"a":1,"c":3} the result is b with "2" and nothing,
// then c with nothing and "3".
std::vector<SettingChange> DiffSettings(const nlohmann::json& local, const nlohmann::json& version,
                                        bool (*hide)(std::string_view setting)) {
  std::map<std::string, const nlohmann::json*> a, b;
  Flatten(local, "", a);
  Flatten(version, "", b);
  std::set<std::string> keys;
  for (const auto& [k, v] : a) keys.insert(k);
  for (const auto& [k, v] : b) keys.insert(k);
  std::vector<SettingChange> out;
  for (const auto& key : keys) {
    const auto x = a.find(key);
    const auto y = b.find(key);
    const nlohmann::json* mine = x != a.end() ? x->second : nullptr;
    const nlohmann::json* theirs = y != b.end() ? y->second : nullptr;
    // The real values are compared, before any hiding, so the shortened hash has no say in whether
    // a setting counts as changed.
    if (mine != nullptr && theirs != nullptr && *mine == *theirs) continue;
    const bool hidden = hide != nullptr && hide(key);
    out.push_back({key, Shown(mine, hidden), Shown(theirs, hidden)});
  }
  return out;
}

// Both sources end in the same Decode, so callers need not care where the record came from. The
// storage pointer is used only for a cloud version and may be null for the backup, as Diff passes
// it. Callers check the version's form first.
Result<std::unique_ptr<modules::model::DataIFC>> Manager::readVersion(
    storage::CloudStorage* cs, const modules::model::DataIFC& proto, const std::string& version) {
  const std::string name(proto.Name());
  const bool fromBackup = version == kBackupVersion;
  std::string content;
  if (fromBackup) {
    auto b = ReadWholeFile(BackupFile(name), kMaxBackupBytes);
    if (!b) {
      // Only a missing file means that there is no such version. Another read error stays a
      // general failure, so the caller is not told that the backup does not exist.
      if (IsNotExist(b.error()))
        return Fail(
            errors::Typed(errors::kUnknownVersion,
                          fmt::format("module {} has no first-sync backup on this machine", name)));
      return Fail(Error::Wrap("read the first-sync backup", b.error()));
    }
    content = std::move(*b);
  } else {
    auto got = cs->Get(name, storage::GetOptions{version});
    if (!got) {
      // The root cause is tested because the storage error may arrive wrapped in others.
      if (got.error().RootCause().Is(storage::ErrNotFound))
        return Fail(errors::Typed(
            errors::kUnknownVersion,
            fmt::format("module {} has no version {} in cloud storage", name, version)));
      return Fail(Error::Wrap("read version " + version, got.error()));
    }
    content = std::move(got->Content);
  }
  auto record = Decode(proto, content);
  if (!record)
    return Fail(Error::Wrap(fmt::format("version {} of module {}", version, name), record.error()));
  // A backup holds the settings daemon's own document: the wallpaper's
  // descriptors are made from it, as for a document read by Get.
  if (fromBackup) (*record)->Parse();
  return record;
}

// An empty version stands for the one the index names now. The settings are read with readSettings
// directly, since getModuleInfo would give nothing for a module that is switched off.
Result<std::vector<SettingChange>> Manager::Diff(const std::string& name,
                                                 const std::string& version) {
  const auto proto = prototype(name);
  if (!proto) return Fail(UnknownModule(name));
  // This machine's settings as its settings daemon gives them, whatever the
  // module's switch says: a diff changes nothing.
  const auto info = BusInfo(name);
  if (!info) return Fail(NoSettingsDaemon(name));
  const bool fromBackup = version == kBackupVersion;
  if (!fromBackup && !version.empty() && !PlausibleVersion(version))
    return Fail(NotAVersion(version, name));

  // Stays null for the backup, which can therefore be compared without a connection to the cloud.
  std::shared_ptr<storage::CloudStorage> conn;
  std::string shown = version;
  if (!fromBackup) {
    auto c = env_.connect();
    if (!c) return Fail(Error::Wrap("connect to cloud storage", c.error()));
    conn = *c;
    if (shown.empty()) {
      auto index = readIndex(*conn);
      if (!index) return Fail(Error::Wrap("read the index", Error(index.error().Message)));
      shown = index->index.Get(name);
      if (shown.empty())
        return Fail(errors::Typed(errors::kUnknownVersion,
                                  fmt::format("module {} has no version in cloud storage", name)));
    }
  }
  auto record = readVersion(conn.get(), *proto, shown);
  if (!record) return Fail(record.error());

  auto local = readSettings(*proto, *info);
  if (!local) return Fail(Error::Wrap("read the current settings", Error(local.error().Message)));
  if (!*local) return Fail(fmt::format("the settings daemon of module {} gave no settings", name));
  // Both sides are written out by the module's own record type, so the comparison is between two
  // records of the same form and not between the daemon's raw text and the stored text.
  auto mine = json::Parse((*local)->record->Marshal());
  auto theirs = json::Parse((*record)->Marshal());
  if (!mine || !theirs) return Fail("a record does not encode as JSON");
  return DiffSettings(*mine, *theirs, name == "network" ? &NetworkSecret : nullptr);
}

// The old content is uploaded as a new version and the index is moved to it; the restored version
// itself is left as it is. The lock is the one Sync holds, because both work on runUser_ and
// uploads_ and must not overlap.
Result<> Manager::Restore(const std::string& name, const std::string& version) {
  std::lock_guard run(runMu_);
  log::FieldScope field("ORRERY_MODULE", name);
  const auto proto = prototype(name);
  if (!proto) return Fail(UnknownModule(name));
  if (!switch_.SwitcherGet("enabled"))
    return Fail(errors::Typed(errors::kSwitchedOff, "settings sync is switched off"));
  if (!switch_.SwitcherGet(name))
    return Fail(errors::Typed(errors::kSwitchedOff,
                              fmt::format("sync of module {} is switched off", name)));
  if (!BusInfo(name)) return Fail(NoSettingsDaemon(name));
  const bool fromBackup = version == kBackupVersion;
  // An empty version is refused here, unlike in Diff: what is to be restored must be named.
  if (!fromBackup && !PlausibleVersion(version)) return Fail(NotAVersion(version, name));

  // Set before the upload, which compares the signed-in account with it and files the cache entry
  // under it.
  runUser_ = userID();
  auto conn = env_.connect();
  if (!conn) return Fail(Error::Wrap("connect to cloud storage", conn.error()));
  storage::CloudStorage& cs = **conn;
  cs.StartRun();
  auto start = readIndex(cs);
  if (!start) return Fail(Error::Wrap("read the index", Error(start.error().Message)));

  auto record = readVersion(&cs, *proto, version);
  if (!record) return Fail(record.error());

  auto local = getModuleInfo(*proto);
  if (!local) return Fail(Error::Wrap("read the current settings", Error(local.error().Message)));
  // The upload below fetches the wallpaper files this machine lacks and
  // stores them with the record, whether it comes from a backup or from a
  // stored version.
  uploads_.clear();
  // When the settings daemon gave no settings there is no local record: upload then applies the
  // restored content as it is, with no earlier text to mark.
  const modules::model::DataIFC* L = *local ? (*local)->record.get() : nullptr;
  auto [v, uerr] = upload(cs, *proto, std::move(*record), start->index.Get(name), L,
                          *local ? (*local)->raw : std::string());
  if (uerr) {
    uploads_.clear();
    return Fail(Error::Wrap("upload", Error(uerr->Message)));
  }
  LOG_INFO("[Restore] {}: version {} uploaded again as {}", name, version, v);
  auto err = commitIndex(cs, *start, start->index, start->version.empty() ? "-" : start->version);
  // The pending mark is cleared only once the index names the upload. After a failed index write
  // it stays in the cache, and the next Sync takes the upload up again in resolvePending.
  if (!err) settleUploads();
  uploads_.clear();
  if (err) return Fail(Error::Wrap("write the index", Error(err->Message)));
  return {};
}

}  // namespace orrery::sync
