/*
 * Picks the download cache directory and deletes files in it whose name suffix, a Unix-nanosecond
 * time, is at or before a cut-off. DoClear makes sure the directory exists, lists its whole tree,
 * then unlinks what is old enough; age comes from the name, not from file times. Directories stay,
 * as do files without a readable stamp.
 */
#include "cloud/cache_clear.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/config.h"
#include "base/log.h"

namespace orrery::cloud {
namespace {

namespace fs = std::filesystem;

// The text read as a base-10 signed 64-bit integer with an optional sign.
bool ParseStamp(std::string_view s, std::int64_t& out) {
  // from_chars takes a minus but no plus, so the plus is dropped here; "+-5" must then be refused
  // by hand.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be digits: "42x" and values beyond 64 bits are no stamp.
  return ec == std::errc() && p == s.data() + s.size();
}

// Saturates instead of overflowing: a huge positive age gives the smallest cut-off, so practically
// nothing is old enough, and a huge negative one gives the largest, so every stamp is.
std::int64_t CutOff(std::chrono::system_clock::time_point now, std::int64_t hours) {
  using std::chrono::nanoseconds;
  const std::int64_t now_ns =
      std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  constexpr std::int64_t kNsPerHour = 3'600'000'000'000;
  std::int64_t age = 0;
  if (__builtin_mul_overflow(hours, kNsPerHour, &age)) {
    return hours > 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t cut = 0;
  if (__builtin_sub_overflow(now_ns, age, &cut)) {
    return age > 0 ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
  }
  return cut;
}

}  // namespace

std::string TernCloudCacheDir() {
  const std::string configured = config::Get()->TernCloudCacheDir;
  if (configured.empty()) {
    // Below the user's own cache directory.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored in favour of HOME.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/orrery/terncloud";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.cache/orrery/terncloud";
  }
  const char* user_env = std::getenv("USER");
  const std::string user = user_env ? user_env : "";
  // The suffix is the numeric uid, as in "/x-1000"; the USER text stays when the lookup finds
  // nothing.
  std::string id = user;
  if (!user.empty()) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to give.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
      id = std::to_string(found->pw_uid);
    }
  }
  return configured + "-" + id;
}

Result<> MakeDir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir + ": " + ec.message());
  if (!fs::is_directory(dir, ec)) return Fail("mkdir " + dir + ": not a directory");
  return {};
}

void DoClear(const std::string& dir, std::int64_t max_age_hours,
             std::chrono::system_clock::time_point now) {
  if (auto r = MakeDir(dir); !r) {
    LOG_ERROR("cache dir error:[{}]", r.error().Text());
    return;
  }

  // Paths are collected before anything is deleted, so unlinking cannot disturb the walk, and a
  // walk that fails midway deletes nothing.
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Symbolic links are entries of their own: a link is deleted, never
    // followed.
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec))) files.push_back(it->path().string());
  }
  if (ec) {
    LOG_ERROR("find clear file error:[{}] ", ec.message());
    return;
  }
  LOG_DEBUG("clear get cache files:[{}]", fmt::join(files, " "));

  const std::int64_t cut = CutOff(now, max_age_hours);
  for (const auto& path : files) {
    // A dot found in a directory name leaves a slash in the suffix, "/c/a.d/42" giving "d/42",
    // which does not parse, so the file is kept.
    const auto dot = path.rfind('.');
    const std::string_view suffix =
        dot == std::string::npos ? std::string_view(path) : std::string_view(path).substr(dot + 1);
    std::int64_t stamp = 0;
    if (!ParseStamp(suffix, stamp) || stamp > cut) continue;
    if (::unlink(path.c_str()) != 0) {
      LOG_ERROR("file:[{}] clear error:[{}]", path, std::strerror(errno));
    }
  }
  LOG_DEBUG("do clear end ...");
}

}  // namespace orrery::cloud
