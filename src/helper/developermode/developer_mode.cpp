#include "developermode/developer_mode.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/log.h"
#include "base/paths.h"

extern char** environ;

namespace orrery::helper::developermode {
namespace {

std::shared_mutex& StateLock() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}

std::string SysError(int e) { return std::strerror(e); }

Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + SysError(errno));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail("read " + path + ": " + SysError(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> WriteWhole(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + SysError(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail("write " + path + ": " + SysError(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail("close " + path + ": " + SysError(errno));
  return {};
}

// Runs a program (absolute path, no shell); output receives everything it
// wrote to standard output and error (at most 64 KiB).
Result<> RunCombined(const std::vector<std::string>& argv, std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + SysError(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail("fork/exec " + argv[0] + ": " + SysError(rc));
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 64 * 1024) output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait " + argv[0] + ": " + SysError(errno));
  }
  if (WIFSIGNALED(status)) return Fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return {};
}

bool MakeStateDir() {
  std::error_code ec;
  std::filesystem::create_directories(SystemPath(kStateDir), ec);
  if (ec) return false;
  ::chmod(SystemPath(kStateDir).c_str(), 0755);
  return true;
}

// Writes one state file under the exclusive lock, lifting the immutable
// attribute for the write and setting it again whatever the write did.
void SaveStateFile(const std::string& path, const std::string& content, const char* what) {
  if (!MakeStateDir()) {
    LOG_ERROR("save {} mkdir failed {}", what, SysError(errno));
    return;
  }
  std::unique_lock lock(StateLock());
  ModifyFileAttr(path, "-i");
  if (auto r = WriteWhole(path, content); !r)
    LOG_ERROR("save {} config file failed {}", what, r.error().Text());
  ModifyFileAttr(path, "+i");
}

}  // namespace

bool info::IsEnabled() const {
  if (enabled_) return true;
  struct stat st;
  return ::stat(SystemPath(kVerifierDevice).c_str(), &st) != 0;
}

info NewDeveloperModeInfo(const hardware::Hardware& hw) {
  auto [accepted, sig] = VerifySignatureConf(hw.ID);
  LOG_DEBUG("developer mode signature check: accepted={} size={}", accepted, sig.size());
  if (accepted) return info(true);
  auto [on, content] = ReadEnabledConf();
  LOG_DEBUG("developer mode enabled file: {}", on);
  return info(on);
}

std::pair<bool, std::string> ReadSignatureConf() {
  std::shared_lock lock(StateLock());
  auto content = ReadWhole(SystemPath(kSignatureFile));
  if (!content) return {false, ""};
  return {true, std::move(*content)};
}

std::pair<bool, std::string> ReadEnabledConf() {
  auto content = ReadWhole(SystemPath(kEnabledFile));
  if (!content) return {false, ""};
  return {*content == "1", std::move(*content)};
}

void SaveSignatureConf(const std::string& bytes) {
  SaveStateFile(SystemPath(kSignatureFile), bytes, "signature");
}

void SaveEnabledConf() { SaveStateFile(SystemPath(kEnabledFile), "1", "enabled"); }

void InitSignatureConf() {
  struct stat st;
  if (::stat(SystemPath(kSignatureFile).c_str(), &st) == 0) return;
  SaveSignatureConf("");
}

std::pair<bool, std::string> VerifySignatureConf(const std::string& id) {
  auto [present, sig] = ReadSignatureConf();
  if (!present || sig.empty()) return {false, sig};
  return {VerifySignature(sig, id).has_value(), sig};
}

Result<> VerifySignature(const std::string& sig, const std::string& /*id*/) {
  if (sig.empty()) {
    LOG_WARN("verify signature failed because signature is empty");
    return Fail("signature empty");
  }
  return Fail("signature check unavailable");
}

void ModifyFileAttr(const std::string& path, const std::string& attr) {
  for (const char* tool : {"/usr/bin/chattr", "/bin/chattr"}) {
    std::string output;
    auto r = RunCombined({tool, attr, path}, output);
    if (r) return;
    LOG_ERROR("Failed to modify file attr: {} {} {}", attr, output, r.error().Text());
  }
}

}  // namespace orrery::helper::developermode
