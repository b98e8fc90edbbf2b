/*
 * Keeps the confirmed privacy keys by reading, changing and rewriting one JSON file.
 * ConfirmPrivacy holds the mutex from the read to the write, so concurrent confirmations in this
 * process do not lose each other's entries; GetConfirmLogs, and HasConfirmPrivacy through it, take
 * the same mutex. It is not recursive, so code that already holds it must not call those
 * functions. Usage per user is not stored but counted from the entries on each confirmation.
 */
#include "developermode/privacy.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/paths.h"

namespace orrery::helper::developermode {
namespace {

std::mutex& PrivacyLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// A key of 1004 bytes counts 1068, so 61 such entries (65148) fit the quota of 65536 and a 62nd
// does not. JSON escaping can make the stored entry larger.
std::size_t EntryBytes(const std::string& key) { return key.size() + kPrivacyEntryOverhead; }

// Bytes of entries of each user (nullopt: the entries without a user ID).
std::map<std::optional<std::uint32_t>, std::size_t> Usage(const privacyConfirmLogs& record) {
  std::map<std::optional<std::uint32_t>, std::size_t> used;
  for (const auto& [key, entry] : record.Logs) used[entry.UID] += EntryBytes(key);
  return used;
}

// Drops the oldest entries of every user past the quota (but uid), until
// each is within it.
void TrimOthers(privacyConfirmLogs& record, std::uint32_t uid) {
  auto used = Usage(record);
  for (auto& [owner, bytes] : used) {
    // An owner of nullopt never equals uid, so entries without a user ID can be trimmed on any
    // confirmation.
    if (owner == uid || bytes <= kPrivacyQuota) continue;
    // Holds copies of the keys, so erasing from the map does not disturb the loop below.
    std::vector<std::pair<std::string, std::string>> byAge;  // (time, key)
    for (const auto& [key, entry] : record.Logs) {
      if (entry.UID == owner) byAge.emplace_back(entry.Time, key);
    }
    std::sort(byAge.begin(), byAge.end());
    for (const auto& [time, key] : byAge) {
      if (bytes <= kPrivacyQuota) break;
      bytes -= EntryBytes(key);
      record.Logs.erase(key);
    }
  }
}

// The file's content; the error of a read that failed.
Result<std::string> ReadPrivacyFile() {
  return ReadWholeFile(SystemPath(kPrivacyFile), kMaxPrivacyFile);
}

Result<privacyConfirmLogs> GetConfirmLogsLocked() {
  auto text = ReadPrivacyFile();
  if (!text) return Fail(text.error());
  privacyConfirmLogs record;
  // Entries decoded before a failure are discarded here, whereas ConfirmPrivacy keeps them.
  if (auto ok = record::Unmarshal(*text, record); !ok) return Fail(ok.error());
  return record;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1.5 s gives secs -1 and
  // frac -500000000, which become -2 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm local {};
  ::localtime_r(&secs, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    // Padding keeps the leading zeros: 1 ns gives "000000001", 500000000 gives "5". A nonzero frac
    // guarantees that the trimming stops.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is printed separately: -18000 s is 300 minutes, giving "-05:00"; 19800 s gives
  // "+05:30".
  const long minutes = std::labs(offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

Result<privacyConfirmLogs> GetConfirmLogs() {
  std::lock_guard lock(PrivacyLock());
  return GetConfirmLogsLocked();
}

Result<bool> HasConfirmPrivacy(const std::string& key) {
  auto record = GetConfirmLogs();
  if (!record) return Fail(record.error());
  return record->Logs.contains(key);
}

Result<> ConfirmPrivacy(const std::string& key, std::uint32_t uid,
                        std::chrono::system_clock::time_point now) {
  if (key.size() > kMaxPrivacyKey) return Fail("privacy key longer than 1024 bytes");
  std::lock_guard lock(PrivacyLock());
  if (auto made = MakeDirs(SystemPath(kPrivacyDir), 0755); !made) return made;
  privacyConfirmLogs record;
  if (auto text = ReadPrivacyFile(); text) {
    if (auto ok = record::Unmarshal(*text, record); !ok)
      LOG_WARN("privacy file is not a record, starting again: {}", ok.error().Text());
  } else if (!IsNotExist(text.error())) {
    return Fail(text.error());
  }
  if (auto it = record.Logs.find(key); it != record.Logs.end()) {
    it->second.Time = FormatTime(now);  // renewed; it stays its first confirmer's
  } else {
    // A user without entries starts at zero, and reaching the quota exactly is allowed.
    if (Usage(record)[uid] + EntryBytes(key) > kPrivacyQuota)
      return Fail("privacy records of this user full");
    record.Logs[key] = {FormatTime(now), uid};
  }
  // Runs before encoding, so the room it frees counts towards the size limit below.
  TrimOthers(record, uid);
  const std::string encoded = record::Marshal(record);
  // Nothing has been written yet, so the existing file stays as it was.
  if (encoded.size() > kMaxPrivacyFile) return Fail("privacy file full");
  return WriteFileAtomic(SystemPath(kPrivacyFile), encoded, 0644);
}

}  // namespace orrery::helper::developermode
