#include "developermode/privacy.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gojson.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace orrery::helper::developermode {
namespace {

std::mutex& PrivacyLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Decodes the record; what decoded is kept in out also when it fails.
Result<> DecodeRecord(std::string_view text, privacyConfirmLogs& out) {
  auto doc = json::Parse(text, 16);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) return Fail("privacy record: not an object");
  auto logs = doc->find("Logs");
  if (logs == doc->end() || logs->is_null()) return {};
  if (!logs->is_object()) return Fail("privacy record: Logs is not an object");
  Result<> status;
  for (const auto& [key, entry] : logs->items()) {
    if (entry.is_null()) {
      out.Logs[key] = {};
      continue;
    }
    auto time = entry.is_object() ? entry.find("Time") : entry.end();
    if (!entry.is_object() || (time != entry.end() && !time->is_null() && !time->is_string())) {
      status = Fail("privacy record: entry " + gojson::Quote(key) + " is not a confirmation");
      continue;
    }
    confirmLog log{time != entry.end() && time->is_string() ? time->get<std::string>() : ""};
    if (auto uid = entry.find("UID");
        uid != entry.end() && uid->is_number_unsigned() &&
        uid->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      log.UID = uid->get<std::uint32_t>();
    out.Logs[key] = std::move(log);
  }
  return status;
}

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
    if (owner == uid || bytes <= kPrivacyQuota) continue;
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

std::string EncodeRecord(const privacyConfirmLogs& record) {
  std::string out = "{\"Logs\":{";
  bool first = true;
  for (const auto& [key, entry] : record.Logs) {
    if (!first) out += ',';
    first = false;
    gojson::AppendString(out, key);
    out += ":{\"Time\":";
    gojson::AppendString(out, entry.Time);
    if (entry.UID) out += ",\"UID\":" + std::to_string(*entry.UID);
    out += '}';
  }
  return out + "}}";
}

// The file's content; the error of a read that failed.
Result<std::string> ReadPrivacyFile() {
  return ReadWholeFile(SystemPath(kPrivacyFile), kMaxPrivacyFile);
}

Result<privacyConfirmLogs> GetConfirmLogsLocked() {
  auto text = ReadPrivacyFile();
  if (!text) return Fail(text.error());
  privacyConfirmLogs record;
  if (auto ok = DecodeRecord(*text, record); !ok) return Fail(ok.error());
  return record;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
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
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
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
    if (auto ok = DecodeRecord(*text, record); !ok)
      LOG_WARN("privacy file is not a record, starting again: {}", ok.error().Text());
  } else if (!IsNotExist(text.error())) {
    return Fail(text.error());
  }
  if (auto it = record.Logs.find(key); it != record.Logs.end()) {
    it->second.Time = FormatTime(now);  // renewed; it stays its first confirmer's
  } else {
    if (Usage(record)[uid] + EntryBytes(key) > kPrivacyQuota)
      return Fail("privacy records of this user full");
    record.Logs[key] = {FormatTime(now), uid};
  }
  TrimOthers(record, uid);
  const std::string encoded = EncodeRecord(record);
  if (encoded.size() > kMaxPrivacyFile) return Fail("privacy file full");
  return WriteFileAtomic(SystemPath(kPrivacyFile), encoded, 0644);
}

}  // namespace orrery::helper::developermode
