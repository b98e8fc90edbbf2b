// The sync manager's per-module caches in the keyring: service
// "orreryid-sync-daemon-<module>", user "orreryid-sync-daemon-<user ID>".
//
// A cache holds what the sync manager last applied to one settings module,
// and what it has uploaded that no index names yet, stored as
//   {"version": text, "data": Base64 text,
//    "base": text, "pending": text, "pending_base": text, "pending_also": text,
//    "local": Base64 text}
// where the last five members are left out when empty; items without them
// (written before they existed) read with them empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/record.h"

namespace orrery::keyring {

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

  static constexpr std::string_view kTypeName = "LocalCache";
  static constexpr auto Fields() {
    using record::Member;
    using R = LocalCache;
    constexpr auto pending = [](const R& c) { return !c.Pending.empty(); };
    return std::tuple{Member("version", &R::Version),
                      Member("data", &R::Data).Base64(),
                      Member("base", &R::Base).OmitEmpty(),
                      Member("pending", &R::Pending).OmitEmpty(),
                      Member("pending_base", &R::PendingBase).WrittenWhen(pending),
                      Member("pending_also", &R::PendingAlso).WrittenWhen(pending).OmitEmpty(),
                      Member("local", &R::Local).Base64().OmitEmpty()};
  }

  std::string Marshal() const { return record::Marshal(*this); }
  // Members present in text overwrite the fields.
  Result<> Unmarshal(std::string_view text) { return record::Unmarshal(text, *this); }
};

// Get of the module's item, then decoding; either failure is returned.
Result<LocalCache> LoadLocalCache(std::string_view module, std::int64_t user_id);

// Encoding, then Set of the module's item.
Result<> SaveLocalCache(std::string_view module, std::int64_t user_id, const LocalCache& cache);

}  // namespace orrery::keyring
