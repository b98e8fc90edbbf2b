// Pieces shared by the files of the sync manager: what a run uploaded, and
// the small record helpers. Not for use outside the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sync/manager.h"
#include "sync/modules/model/data_ifc.h"
#include "sync/storage/cloud.h"

namespace orrery::sync {

// One module uploaded (or to be named) by the current run: what the index
// commit names, and what this machine applied and cached of it. The
// changes a commit merges come from the indexes (commit.cpp), not from here.
struct Manager::Uploaded {
  std::unique_ptr<modules::model::DataIFC> local;  // the settings as read this run; null: not read
  std::string version;                             // the version to name
  std::string applied;  // what the module is to hold, cached with version
  std::string before;   // the module's settings as read this run
  // The upload that holds this run's own changes, and its base: what the
  // module cache keeps pending until an index names it.
  std::string ownVersion, ownBase;
  bool landed = false;  // applied and cached here
};

namespace internal {

inline SyncError Err(StateType code, std::string module, const Error& e) {
  return SyncError{code, std::move(module), e.Text()};
}

// Unix seconds of a store version (its first ten digits); 0 when they are
// not digits.
std::int64_t VersionTime(std::string_view version);

// What a store version looks like; anything else names no object of a key.
bool PlausibleVersion(std::string_view v);

// The versions of an index's "merged" member (comma-separated), those that
// look like versions.
std::vector<std::string> SplitVersions(const std::string& text);

// A fresh record of proto decoded from text, seen as proto's record.
Result<std::unique_ptr<modules::model::DataIFC>> Decode(const modules::model::DataIFC& proto,
                                                        std::string_view text);

// A copy of record (a record of proto).
std::unique_ptr<modules::model::DataIFC> Clone(const modules::model::DataIFC& proto,
                                               const modules::model::DataIFC& record);

// Merges changes (to against from; the whole of to without from) into
// into, which may be null (then it becomes a copy of to).
void MergeChanges(const modules::model::DataIFC& proto,
                  std::unique_ptr<modules::model::DataIFC>& into, const modules::model::DataIFC& to,
                  const modules::model::DataIFC* from);

// The index versions newer than after (all of them when after is empty),
// oldest first.
Result<std::vector<std::string>> IndexVersionsAfter(storage::CloudStorage& conn,
                                                    const std::string& after);

}  // namespace internal
}  // namespace orrery::sync
