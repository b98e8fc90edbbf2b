// Pieces shared by the files of the sync manager: what a run uploaded, and
// the small record helpers. Not for use outside the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/manager.h"
#include "sync/modules/model/data_ifc.h"

namespace orrery::modules {

// One module uploaded (or to be named) by the current run. Its changes are
// record against baseRecord (the whole record when there is no base
// record); they are what a commit merges into a record another machine
// put in place meanwhile.
struct Manager::Uploaded {
  std::shared_ptr<const model::DataIFC> proto;
  std::unique_ptr<model::DataIFC> local;       // the settings as read this run; null: not read
  std::unique_ptr<model::DataIFC> record;      // the record at version
  std::unique_ptr<model::DataIFC> baseRecord;  // the record at base; null: none
  std::string base;                            // the version the changes were merged into
  std::string version;                         // the version to name
  std::string applied;                         // what the module is to hold, cached with version
  std::string before;                          // the module's settings as read this run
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

// A fresh record of proto decoded from text, seen as proto's record.
Result<std::unique_ptr<model::DataIFC>> Decode(const model::DataIFC& proto, std::string_view text);

// A copy of record (a record of proto).
std::unique_ptr<model::DataIFC> Clone(const model::DataIFC& proto, const model::DataIFC& record);

// Merges changes (to against from; the whole of to without from) into
// into, which may be null (then it becomes a copy of to).
void MergeChanges(const model::DataIFC& proto, std::unique_ptr<model::DataIFC>& into,
                  const model::DataIFC& to, const model::DataIFC* from);

}  // namespace internal
}  // namespace orrery::modules
