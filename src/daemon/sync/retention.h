// Retention of old versions in the store.
//
// Every upload and every index write is a new object version, and without
// pruning the account's store would grow by one object per write for ever.
// The rule keeps, of every key:
//   - the newest keep_versions versions (for wallpaper files at least the
//     ones a download looks through);
//   - every version younger than keep_days, counted back from the newest
//     index's time (the sync server's clock, not this machine's; a machine
//     whose clock runs ahead cannot make young versions look old);
//   - whatever the newest index names (its modules, its base and the
//     writes it merged) and the newest index itself;
//   - everything newer than the newest index (uploads whose index write is
//     still to come);
//   - objects without a version, and versions whose time cannot be read.
// Without any index nothing is pruned. Two machines that prune at once
// delete the same objects or fewer (a newer index keeps more), and an
// object already gone counts as deleted.
//
// The manager prunes in the first run after start-up and then at most once
// a day, after the run's own work; a failure is logged and never fails the
// run. Either number 0 turns pruning off. The first-sync backups on the
// machine are not touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "sync/manager.h"
#include "sync/storage/cloud.h"
#include "sync/storage/storage.h"

namespace orrery::sync {

// The versions among objects (the account's whole listing) that the rule
// lets go, given the newest index (its version and content) and now (Unix
// seconds).
std::vector<storage::ListObject> Prunable(const std::vector<storage::ListObject>& objects,
                                          const std::string& newestIndex, const ModuleIndex& named,
                                          const Retention& rule, std::int64_t now);

struct Pruned {
  std::size_t deleted = 0;
  std::size_t kept = 0;
  std::string index;  // the newest index version, empty when there is none
};

// Prunes the account's store: reads the newest index (listing after
// knownIndex, the newest index version seen, when given), lists every
// object and deletes what Prunable lets go, in batches. An index that
// cannot be read or decoded prunes nothing.
Result<Pruned> Prune(storage::CloudStorage& conn, const Retention& rule, std::int64_t now,
                     std::string_view knownIndex = {});

}  // namespace orrery::sync
