// The index commit of a sync run.
//
// The store offers no conditional write: every index write is a new
// version (issued by the sync server in increasing order), the newest
// version is the current index, and a listing shows every version that
// has landed. Several machines may write at any time, and a write may land
// long after its version was issued, so neither a sleep nor version order
// tells what another machine has seen.
//
// Lineage. Every index names, after the modules, the index it was made
// from ("base"). A run's first write is its start index I0 with the
// modules it uploaded: an edit, whose changes are its records against
// those of its base. A write that a commit makes to fold other writes in
// also names them ("merged"): it adds nothing of its own, its changes are
// those of the edits it names. Following base and merged from an index
// gives every edit it knows.
//
// Protocol, at most kCommitRounds rounds:
//   1. write the index the run wants as a new version;
//   2. list every index version newer than I0: the run's own writes and
//      everyone else's that have landed. None but its own: done;
//   3. collect every edit known to the listed indexes and to I0, down to
//      the oldest base among them, and merge their changes, module by
//      module, into the records of the newest index N in version order of
//      the edits: of two edits of one setting the later write's value
//      stays, also where N already carries the earlier one, and a change N
//      carries merges as nothing;
//   4. when no record changed, N carries every edit in sight: done.
//      Otherwise upload the changed records and go to 1 with N's index and
//      them, made from N and naming the edits merged.
// An index without a base (written by an older client) counts as an edit
// made from I0 when all its module versions are I0's or newer, and is
// passed over otherwise.
//
// Before its first write the run records I0 in the state directory
// (<state_dir>/commits/<user ID>) and removes the record when a round
// ends done. A run that ends in between (killed, a write or a listing that
// failed, a write that landed but was reported failed) leaves the record
// and its uploads pending in the module caches (manager.cpp); the next
// run first finishes the commit: it writes the newest index again with
// nothing of its own, and goes on from step 2 with the recorded I0.
//
// Why no edit is lost. Take two writes A and B that both land, B later.
// B's writer lists after B landed; A is newer than B's I0 (had A landed
// before B's run read the index, B's I0 would be A or newer and know it),
// so B's writer sees A and, in step 3, makes the newest index carry A's
// edits and its own, or writes again. Of any two writers, the one whose
// write lands later folds in the other's, whatever their versions say,
// and a writer that dies in between finishes in its next run. Edits of
// one setting resolve by the versions of the writes that made them: a
// run that began after another ended wrote later, so the change synced
// later wins; two runs that overlap may go either way, and every machine
// applies whatever the newest index names.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "sync/manager.h"
#include "sync/manager_internal.h"
#include "sync/storage/storage.h"

namespace orrery::sync {
namespace {

using internal::Clone;
using internal::Err;

// Whether idx was made from start or a later index: each module names
// start's version or a newer one. A write made from an older index differs
// from start where start is newer; its writer sees start when it lists,
// and merges its own changes itself.
bool MadeFrom(const ModuleIndex& idx, const ModuleIndex& start) {
  for (std::string_view name : ModuleIndex::kNames) {
    const std::string v = idx.Get(name);
    if (v != start.Get(name) && v < start.Get(name)) return false;
  }
  return true;
}

// Most index versions one round walks to learn what each index knows.
constexpr std::size_t kMaxExpanded = 1024;

// One change to carry: to against from (null: the whole of to).
struct Change {
  std::string order;
  std::shared_ptr<modules::model::DataIFC> to, from;
  std::string toVersion;  // the module version of to
};

}  // namespace

// ---- the index record ----

const std::string* ModuleIndex::field(std::string_view name) const {
  const std::string* out = nullptr;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((out == nullptr && i++ < kModules && f.key == name ? void(out = &(this->*f.member))
                                                            : void()),
         ...);
      },
      Fields());
  return out;
}

std::string ModuleIndex::Get(std::string_view name) const {
  const std::string* f = field(name);
  return f != nullptr ? *f : "";
}

bool ModuleIndex::Update(std::string_view name, const std::string& version) {
  auto* f = const_cast<std::string*>(field(name));
  if (f == nullptr || *f == version) return false;
  *f = version;
  return true;
}

// ---- the commit ----

std::string Manager::CommitFile() const {
  return fmt::format("{}/commits/{}", env_.state_dir, runUser_);
}

Result<std::optional<std::string>> Manager::unfinishedCommit() const {
  auto text = ReadWholeFile(CommitFile(), 64);
  if (!text) {
    if (IsNotExist(text.error())) return std::nullopt;
    return tl::unexpected(text.error());
  }
  // "-": the commit began when there was no index yet.
  if (*text == "-") return std::optional<std::string>("");
  if (!internal::PlausibleVersion(*text)) return std::optional<std::string>("");
  return std::optional<std::string>(*text);
}

std::optional<SyncError> Manager::resumeCommit(storage::CloudStorage& cs, const IndexAt& newest,
                                               const std::string& startVersion) {
  LOG_INFO("[Modules] finishing the index commit of an earlier run");
  IndexAt start;
  start.version = startVersion;
  if (!startVersion.empty()) {
    auto got = cs.Get(kIndexKey, storage::GetOptions{startVersion});
    if (!got) {
      if (!got.error().RootCause().Is(storage::ErrNotFound))
        return Err(kErrIndexRead, kIndexKey, got.error());
    } else if (!got->Content.empty() && !start.index.Unmarshal(got->Content)) {
      start.index = ModuleIndex();
    }
  }
  uploads_.clear();
  return commitIndex(cs, start, newest.index, newest.version.empty() ? "-" : newest.version);
}

std::optional<SyncError> Manager::commitIndex(storage::CloudStorage& cs, const IndexAt& start,
                                              const ModuleIndex& initial,
                                              const std::string& initialBase) {
  ModuleIndex target = initial;
  target.Base = initialBase;
  target.Merged.clear();  // the first write adds the run's own changes alone
  for (const auto& [name, up] : uploads_) target.Update(name, up->version);
  {
    const std::string dir = env_.state_dir + "/commits";
    Result<> recorded = MakeDirs(dir, 0700);
    if (recorded)
      recorded = WriteFileAtomic(CommitFile(), start.version.empty() ? "-" : start.version, 0600);
    if (!recorded)
      return Err(kErrIndexUpload, kIndexKey, Error::Wrap("record the commit", recorded.error()));
  }
  const auto finished = [&]() -> std::optional<SyncError> {
    if (::unlink(CommitFile().c_str()) != 0 && errno != ENOENT)
      LOG_WARN("[Modules] removing the commit record failed: {}", std::strerror(errno));
    return std::nullopt;
  };
  std::set<std::string> written;
  // Index contents read during the commit, by version (none: not valid).
  std::map<std::string, std::optional<ModuleIndex>> indexes;
  indexes[start.version] = start.index;
  const auto index = [&](const std::string& v) -> SyncResult<std::optional<ModuleIndex>> {
    if (auto it = indexes.find(v); it != indexes.end()) return it->second;
    auto got = cs.Get(kIndexKey, storage::GetOptions{v});
    if (!got) {
      if (got.error().RootCause().Is(storage::ErrNotFound)) return indexes[v] = std::nullopt;
      return tl::unexpected(
          Err(kErrIndexUpload, kIndexKey, Error::Wrap("read index " + v, got.error())));
    }
    ModuleIndex idx;
    if (!got->Content.empty()) {
      if (auto r = idx.Unmarshal(got->Content); !r) {
        LOG_WARN("[Modules] index {} is not valid, passed over", v);
        return indexes[v] = std::nullopt;
      }
    }
    return indexes[v] = idx;
  };
  // Records read during the commit, by module and version.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<modules::model::DataIFC>> records;
  const auto record =
      [&](const modules::model::DataIFC& proto,
          const std::string& version) -> SyncResult<std::shared_ptr<modules::model::DataIFC>> {
    const auto key = std::make_pair(std::string(proto.Name()), version);
    if (auto it = records.find(key); it != records.end()) return it->second;
    auto r = readRecord(cs, proto, version);
    if (!r) return tl::unexpected(r.error());
    std::shared_ptr<modules::model::DataIFC> shared(std::move(*r));
    records[key] = shared;
    return shared;
  };

  for (int round = 0; round < kCommitRounds; ++round) {
    if (accountChanged()) return Err(kErrIndexUpload, kIndexKey, Error("the account changed"));
    const std::string bytes = target.Bytes();
    auto w = cs.Set(kIndexKey, bytes, storage::SetOptions{.NewVersion = true});
    LOG_DEBUG("==========[Modules] will update index to:{},err={}", bytes,
              w ? std::string("<nil>") : w.error().Text());
    if (!w) {
      LOG_ERROR("cloudKeyIndex set fail err={}", w.error().Text());
      return Err(kErrIndexUpload, kIndexKey, w.error());
    }
    written.insert(*w);

    auto listed = internal::IndexVersionsAfter(cs, start.version);
    if (!listed)
      return Err(kErrIndexUpload, kIndexKey, Error::Wrap("list the index", listed.error()));
    // The next read of the newest index lists after what is in sight now.
    noteIndex(runUser_, listed->empty() ? *w : std::max(*w, listed->back()));
    bool others = false;
    for (const auto& v : *listed) others = others || !written.count(v);
    if (!others) return finished();  // nobody else wrote since the run began
    const std::string newest = listed->empty() ? *w : listed->back();
    LOG_INFO("[Modules] other index writes since the run began, merging into {}", newest);

    // What each index knows: itself and, through "base" and "merged", the
    // writes it was made from. Walked down to the oldest base in sight, or
    // further down to the oldest edit a merge write names, so that every
    // edit later than one that is merged is merged as well.
    std::string horizon = start.version;
    for (const auto& v : *listed) {
      auto idx = index(v);
      if (!idx) return idx.error();
      if (*idx && internal::PlausibleVersion((*idx)->Base))
        horizon = std::min(horizon, (*idx)->Base);
      if (*idx && (*idx)->Base == "-") horizon.clear();
    }
    if (internal::PlausibleVersion(start.index.Base)) horizon = std::min(horizon, start.index.Base);
    std::set<std::string> candidates;
    for (int pass = 0; pass < 4; ++pass) {
      candidates.clear();
      std::size_t walked = 0;
      std::string lowest = horizon;
      std::vector<std::string> todo(listed->begin(), listed->end());
      todo.push_back(start.version);
      while (!todo.empty() && walked < kMaxExpanded) {
        const std::string v = todo.back();
        todo.pop_back();
        if (v.empty() || v < horizon || !candidates.insert(v).second) continue;
        ++walked;
        auto idx = index(v);
        if (!idx) return idx.error();
        if (!*idx) continue;
        todo.push_back((*idx)->Base);
        for (const auto& m : internal::SplitVersions((*idx)->Merged)) {
          lowest = std::min(lowest, m);
          todo.push_back(m);
        }
      }
      if (lowest >= horizon) break;
      horizon = lowest;
    }

    // Every edit in sight, oldest first, merged into the newest in that
    // order: of two edits of one setting the later write's stays, also
    // when the newest already carries the earlier one. A merge write adds
    // nothing of its own: its changes are those of the writes it names.
    std::vector<std::pair<std::string, ModuleIndex>> edits;
    for (const auto& v : candidates) {
      auto idx = index(v);
      if (!idx) return idx.error();
      if (!*idx || !(*idx)->Merged.empty()) continue;
      edits.emplace_back(v, **idx);
    }
    auto newestIdx = index(newest);
    if (!newestIdx) return newestIdx.error();
    if (!*newestIdx) return Err(kErrIndexUpload, kIndexKey, Error("the newest index is not valid"));

    ModuleIndex next = **newestIdx;
    bool changed = false;
    for (std::string_view each : ModuleIndex::kNames) {
      const std::string name(each);
      const auto proto = prototype(name);
      if (!proto) continue;
      std::vector<Change> changes;
      for (const auto& [v, idx] : edits) {
        // What the write was made from: its base, else (an older client)
        // I0 when it is not older.
        ModuleIndex from;
        if (internal::PlausibleVersion(idx.Base) || idx.Base == "-") {
          if (idx.Base != "-") {
            auto b = index(idx.Base);
            if (!b) return b.error();
            if (!*b) continue;
            from = **b;
          }
        } else if (v > start.version && MadeFrom(idx, start.index)) {
          from = start.index;
        } else {
          continue;
        }
        if (idx.Get(name) == from.Get(name)) continue;
        auto to = record(*proto, idx.Get(name));
        if (!to) return to.error();
        if (!*to) continue;
        auto base = record(*proto, from.Get(name));
        if (!base) return base.error();
        changes.push_back(Change{v, *to, *base, idx.Get(name)});
      }
      if (changes.empty()) continue;

      const std::string at = (*newestIdx)->Get(name);
      if (log::Enabled(log::Level::kDebug)) {
        std::string order;
        for (const auto& c : changes) order += " " + c.order;
        LOG_DEBUG("[Modules] {}: merging into {} of index {} the changes of{}", name, at, newest,
                  order);
      }
      auto current = record(*proto, at);
      if (!current) return current.error();
      std::unique_ptr<modules::model::DataIFC> merged =
          *current ? Clone(*proto, **current) : nullptr;
      for (const auto& c : changes) internal::MergeChanges(*proto, merged, *c.to, c.from.get());
      auto up = uploads_.find(name);
      if (*current && merged->Marshal() == (*current)->Marshal()) {
        // The newest carries every change. When it names another version
        // than this run applied here, that one is applied.
        if (up != uploads_.end() && at != up->second->version) {
          Uploaded& u = *up->second;
          const std::string applied = u.local
                                          ? Clone(*proto, **current)->GenCache(*u.local).Marshal()
                                          : (*current)->Marshal();
          // What the module holds now: this run's apply if it landed.
          u.before = u.landed ? u.applied : u.before;
          u.landed = true;
          if (auto e = setModuleAndSaveCache(name, applied, at, u.before)) {
            LOG_WARN("[Modules] {}: applying the merged record failed: {}", name, e->Error());
            u.landed = false;
          }
          u.version = at;
          u.applied = applied;
        }
        continue;
      }
      // The merge may be a record already stored: name it as it is.
      std::string version;
      for (const auto& c : changes)
        if (merged->Marshal() == c.to->Marshal()) version = c.toVersion;
      // The wallpaper files of the merge are fetched (and, for a new
      // record, stored) before its paths are applied anywhere.
      if (auto r = merged->SyncFiles(cs, version.empty()); !r) {
        LOG_ERROR("[Modules] {}: wallpaper files of the merge failed: {}", name, r.error().Text());
        return Err(kErrModuleRead, name, r.error());
      }
      if (version.empty()) {
        auto v = cs.Set(name, merged->Marshal(), storage::SetOptions{.NewVersion = true});
        if (!v) {
          LOG_ERROR("[Sync Module] upload module failed. name:{}, error:{}", name,
                    v.error().Text());
          return Err(kErrModuleUpload, name, v.error());
        }
        version = *v;
      }
      next.Update(name, version);
      changed = true;
      if (up != uploads_.end()) {
        Uploaded& u = *up->second;
        // What the module holds now: this run's apply if it landed.
        const std::string before = u.landed ? u.applied : u.before;
        u.applied =
            u.local ? Clone(*proto, *merged)->GenCache(*u.local).Marshal() : merged->Marshal();
        // The cache keeps this run's own upload pending (its changes are
        // this run's alone); the merge names them as well.
        keyring::LocalCache item{version, u.applied};
        item.Base = at;
        item.Pending = u.ownVersion;
        item.PendingBase = u.ownBase;
        item.PendingAlso = version;
        u.before = before;
        u.landed = true;
        if (auto e = applyAndCache(name, std::move(item), before)) {
          LOG_WARN("[Modules] {}: applying the merged record failed: {}", name, e->Error());
          u.landed = false;
        }
        u.version = version;
      }
    }
    std::string mergedList;
    for (const auto& [v, idx] : edits) mergedList += (mergedList.empty() ? "" : ",") + v;
    if (!changed) return finished();
    target = next;
    target.Base = newest;
    // Everything this write adds to the newest comes from these writes.
    target.Merged = mergedList;
  }
  LOG_ERROR("[Modules] the index changed under every write; the uploads stay pending");
  return Err(kErrIndexUpload, kIndexKey,
             Error(fmt::format("the index changed under {} writes", kCommitRounds)));
}

}  // namespace orrery::sync
