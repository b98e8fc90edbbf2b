// Privacy confirmations: the keys for which somebody confirmed a privacy
// notice, each with the time of its latest confirmation and the user ID of
// the caller who first confirmed it, kept in one root-owned JSON file:
//   {"Logs":{"<key>":{"Time":"2024-05-01T10:00:00.123+08:00","UID":1000}, ...}}
// (compact, keys in sorted byte order, times in RFC 3339 with fractional
// seconds and the local offset; entries of older files have no UID).
//
// Every user ID (and the entries without one, together) has a quota of
// kPrivacyQuota bytes of entries: a confirmation that would take its user
// past it fails for that user only, and a confirmation of a key that is
// already recorded only renews its time. One user cannot fill the file for
// the others: when a user's entries are past the quota (a file written
// before the quota), the oldest of them go when somebody else confirms.
//
// The file is replaced whole (write and rename), so a reader never sees a
// part of it. Bounds: keys of at most kMaxPrivacyKey bytes, a file of at most
// kMaxPrivacyFile bytes. A file that cannot be read for any reason other than
// "missing" is left alone: a confirmation then fails instead of replacing
// what the file holds. A file that is not a record starts again from the
// entries that could be decoded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/record.h"

namespace orrery::helper::developermode {

inline constexpr const char* kPrivacyDir = "/var/cache/orrery/orrery-sync-daemon";
inline constexpr const char* kPrivacyFile = "/var/cache/orrery/orrery-sync-daemon/privacy.json";
inline constexpr std::size_t kMaxPrivacyKey = 1024;
inline constexpr std::size_t kMaxPrivacyFile = 4 * 1024 * 1024;
// Bytes of entries one user may have (an entry counts its key and 64).
inline constexpr std::size_t kPrivacyQuota = 64 * 1024;
inline constexpr std::size_t kPrivacyEntryOverhead = 64;

struct confirmLog {
  std::string Time;
  std::optional<std::uint32_t> UID = std::nullopt;  // first confirmer; none in older files
  bool operator==(const confirmLog&) const = default;

  static constexpr std::string_view kTypeName = "developermode.confirmLog";
  static constexpr auto Fields() {
    return std::tuple{record::Member("Time", &confirmLog::Time),
                      record::Member("UID", &confirmLog::UID).OmitEmpty()};
  }
};

// The file: one entry per confirmed key. An entry that does not decode is
// dropped (and the read fails), the others kept.
struct privacyConfirmLogs {
  std::map<std::string, confirmLog> Logs;

  static constexpr std::string_view kTypeName = "developermode.privacyConfirmLogs";
  static constexpr auto Fields() {
    return std::tuple{record::Member("Logs", &privacyConfirmLogs::Logs)};
  }
};

// The record in the file. Fails when the file is missing, unreadable, too
// large or not a record (the error text says which).
Result<privacyConfirmLogs> GetConfirmLogs();

// Records a confirmation of key by the user uid at now, under the privacy
// lock.
Result<> ConfirmPrivacy(
    const std::string& key, std::uint32_t uid,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether key has a recorded confirmation, read under the privacy lock.
Result<bool> HasConfirmPrivacy(const std::string& key);

// RFC 3339 with up to nine fractional digits (trailing zeros left out) and
// the local zone's offset, "Z" for UTC.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace orrery::helper::developermode
