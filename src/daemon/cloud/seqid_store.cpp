/*
 * Keeps a map from recipient to last handled message number in one file, which each lookup and
 * each save reads afresh. A lookup holds the lock shared and answers with the larger of the file's
 * value and the one in memory. A save holds it exclusively, merges both into the decoded map and
 * replaces the file. Positions stay in memory only after a failed write, until a later save writes
 * them out.
 */
#include "cloud/seqid_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/gojson.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/record.h"
#include "cloud/cache_clear.h"

namespace orrery::cloud {

namespace {

constexpr const char* kFileName = "id";

// The stored form: recipient -> msgid.
Result<std::map<std::string, std::int64_t>> Decode(const std::string& text) {
  std::map<std::string, std::int64_t> out;
  if (text.empty()) return out;
  if (auto r = record::Unmarshal(text, out); !r) return Fail(r.error());
  return out;
}

}  // namespace

// The slash is added only when missing, so "/a" and "/a/" both give "/a/id".
SeqIDStore::SeqIDStore(std::string dir) : path_(dir + (dir.ends_with('/') ? "" : "/") + kFileName) {
  if (auto r = MakeDir(dir); !r) LOG_ERROR("seqid dir error:[{}]", r.error().Text());
  // Without O_TRUNC an existing file keeps its positions across a restart.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    LOG_ERROR("创建seqid file失败 {}", path_);
    return;
  }
  ::close(fd);
}

std::string SeqIDStore::DefaultDir() {
  if (::geteuid() == 0) return SystemPath("/var/log/orrery-orreryid-daemon/");
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string home;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    home = found->pw_dir;
  return home + "/.cache/orrery/orrery-orreryid-daemon/seqid";
}

Result<std::int64_t> SeqIDStore::SeqID(const std::string& recipient) {
  std::shared_lock lock(mu_);
  auto text = ReadWholeFile(path_);
  if (!text) return Fail(text.error());
  auto m = Decode(*text);
  if (!m) {
    LOG_ERROR("seqids unmarshal error:{}", m.error().Text());
    return Fail(m.error());
  }
  auto it = m->find(recipient);
  std::int64_t n = it == m->end() ? 0 : it->second;
  if (auto u = unsaved_.find(recipient); u != unsaved_.end()) n = std::max(n, u->second);
  return n;
}

Result<> SeqIDStore::SeqIDSave(const std::string& recipient, std::int64_t n) {
  std::unique_lock lock(mu_);
  auto text = ReadWholeFile(path_);
  if (!text) return Fail(text.error());
  auto m = Decode(*text);
  if (!m) {
    LOG_ERROR("seqids unmarshal error:[{}], value:[{}]", m.error().Text(), *text);
    return Fail(m.error());
  }
  bool changed = false;
  auto raise = [&](const std::string& who, std::int64_t to) {
    // A new recipient counts as a change even for 0. For a known one only a larger number does:
    // with 7 stored, 5 leaves it and 9 replaces it.
    auto [it, added] = m->try_emplace(who, to);
    if (!added && it->second >= to) return;
    it->second = to;
    changed = true;
  };
  raise(recipient, n);
  for (const auto& [who, to] : unsaved_) raise(who, to);
  if (!changed) return {};
  const std::string out = record::Marshal(*m);
  LOG_DEBUG("save seqid:{}", out);
  if (auto w = WriteFileAtomic(path_, out, 0644); !w) {
    // The larger value wins, so a failed save of 5 cannot lower a kept 9.
    auto& kept = unsaved_[recipient];
    kept = std::max(kept, n);
    return w;
  }
  unsaved_.clear();
  return {};
}

}  // namespace orrery::cloud
