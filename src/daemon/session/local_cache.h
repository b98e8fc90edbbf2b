// What the sync manager last applied to one settings module, and what it
// has uploaded that no index names yet. Stored in the keyring per module
// and account as
//   {"version": text, "data": Base64 text,
//    "base": text, "pending": text, "pending_base": text, "pending_also": text,
//    "local": Base64 text}
// where the last five members are left out when empty; items without them
// (written before they existed) read with them empty.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace orrery::session {

struct LocalCache {
  LocalCache() = default;
  LocalCache(std::string version, std::string data)
      : Version(std::move(version)), Data(std::move(data)) {}

  std::string Version;  // the cloud version Data belongs to
  std::string Data;     // raw bytes
  // The cloud version the last merge on this machine started from.
  std::string Base;
  // An upload of this machine that no index is known to name yet, and the
  // version it was merged into (empty: the module had no cloud record).
  // Its changes are the upload against the record at PendingBase.
  std::string Pending;
  std::string PendingBase;
  // A later upload that carries the pending one's changes (merged with
  // other machines' by an index commit); an index naming it names them.
  std::string PendingAlso;
  // The module's settings as they were before Data was applied, kept from
  // just before the apply until it has landed: should the process end in
  // between, the next run tells an apply that did not land from an edit.
  std::string Local;

  std::string Marshal() const;
  // Members present in text overwrite the fields.
  Result<> Unmarshal(std::string_view text);
};

}  // namespace orrery::session
