/*
 * Chooses old object versions from a full listing of the store and deletes them. Prune reads and
 * decodes the newest index before it lists or deletes anything, so a failure there leaves the
 * store as it was. Prunable makes the choice without touching the store: it groups the listing by
 * key and lets a version go only when count, age and the index all allow it.
 */
#include "sync/retention.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "sync/manager_internal.h"
#include "sync/modules/background/background.h"

namespace orrery::sync {

using internal::PlausibleVersion;
using internal::VersionTime;

std::vector<storage::ListObject> Prunable(const std::vector<storage::ListObject>& objects,
                                          const std::string& newestIndex, const ModuleIndex& named,
                                          const Retention& rule, std::int64_t now) {
  std::vector<storage::ListObject> out;
  if (rule.Off() || !PlausibleVersion(newestIndex)) return out;

  // What the newest index names, by key.
  std::map<std::string, std::set<std::string>> keep;
  keep[kIndexKey].insert(newestIndex);
  for (std::string_view name : ModuleIndex::kNames) {
    if (const std::string v = named.Get(name); !v.empty()) keep[std::string(name)].insert(v);
  }
  keep[kIndexKey].insert(named.Base);
  for (auto& v : internal::SplitVersions(named.Merged)) keep[kIndexKey].insert(std::move(v));

  // With keep_days 30 the cutoff lies 2592000 seconds back; a version exactly at the cutoff stays.
  const std::int64_t cutoff = std::min(now, VersionTime(newestIndex)) - rule.keep_days * 86400;
  const std::string filePrefix = std::string(modules::background::kFileKeyPrefix) + "/files/";

  std::map<std::string, std::vector<const storage::ListObject*>> byKey;
  for (const auto& o : objects) {
    if (PlausibleVersion(o.Version)) byKey[o.Key].push_back(&o);
  }
  for (auto& [key, versions] : byKey) {
    // Newest first, so a version's position is the number of newer ones under its key.
    std::sort(versions.begin(), versions.end(),
              [](const auto* a, const auto* b) { return a->Version > b->Version; });
    auto newest = static_cast<std::size_t>(rule.keep_versions);
    if (key.starts_with(filePrefix))
      newest = std::max(newest, modules::background::kFileVersionsLooked);
    const auto named_here = keep.find(key);
    // With keep_versions 3 and five versions, only positions 3 and 4 are considered.
    for (std::size_t i = newest; i < versions.size(); ++i) {
      const storage::ListObject& o = *versions[i];
      if (VersionTime(o.Version) >= cutoff) continue;
      if (o.Version > newestIndex) continue;
      if (named_here != keep.end() && named_here->second.count(o.Version)) continue;
      out.push_back(o);
    }
  }
  return out;
}

Result<Pruned> Prune(storage::CloudStorage& conn, const Retention& rule, std::int64_t now,
                     std::string_view knownIndex) {
  if (rule.Off()) return Pruned{};
  auto newest = conn.GetLatest(kIndexKey, knownIndex);
  if (!newest) {
    // A store without an index is a normal case and gives zero counts, not an error.
    if (newest.error().RootCause().Is(storage::ErrNotFound)) return Pruned{};
    return Fail(Error::Wrap("read the index", newest.error()));
  }
  ModuleIndex named;
  if (auto r = named.Unmarshal(newest->Content); !r)
    return Fail(Error::Wrap("index " + newest->Version, r.error()));
  auto objects = conn.Objects();
  if (!objects) return Fail(Error::Wrap("list the store", objects.error()));
  const auto prunable = Prunable(*objects, newest->Version, named, rule, now);
  if (!prunable.empty()) {
    if (auto r = conn.RemoveVersions(prunable); !r)
      return Fail(Error::Wrap(fmt::format("delete {} old versions", prunable.size()), r.error()));
  }
  // The kept count includes listed objects whose version could not be read.
  return Pruned{prunable.size(), objects->size() - prunable.size(), newest->Version};
}

}  // namespace orrery::sync
