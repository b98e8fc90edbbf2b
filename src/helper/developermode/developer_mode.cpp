/*
 * Decides whether the machine is in developer mode and maintains the files that decision rests on.
 * NewDeveloperModeInfo checks the stored signature against the machine identifier first and reads
 * the enabled file only when that check does not accept; IsEnabled adds the device query at the
 * moment it is called. Both save functions go through SaveStateFile, which takes exclusively the
 * lock that ReadSignatureConf takes shared. Certificates are read from disk again for each
 * verification of a non-empty signature, so nothing is cached between calls.
 */
#include "developermode/developer_mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "crypto/rsa.h"
#include "signinfo/signinfo.h"

namespace orrery::helper::developermode {
namespace {

// Allocated once and never deleted, so the lock stays usable while other statics are destroyed at
// exit.
std::shared_mutex& StateLock() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}

std::string SysError(int e) { return std::strerror(e); }

// The limit applies to each chattr run separately.
const ProcessOptions kChattrOptions{.timeout = std::chrono::seconds(10), .merge_stderr = true};

bool MakeStateDir() {
  std::error_code ec;
  // A directory that already exists is no error here, and the chmod below then resets its mode,
  // whatever the umask gave it.
  std::filesystem::create_directories(SystemPath(kStateDir), ec);
  if (ec) return false;
  ::chmod(SystemPath(kStateDir).c_str(), 0755);
  return true;
}

// Writes one state file under the exclusive lock, lifting the immutable
// attribute for the write and setting it again whatever the write did.
Result<> SaveStateFile(const std::string& path, const std::string& content, const char* what) {
  if (!MakeStateDir()) {
    Error e(SysError(errno));
    LOG_ERROR("save {} mkdir failed {}", what, e.Text());
    return Fail(std::move(e));
  }
  // Held until return, so no other writer can clear or set the attribute between this write's two
  // changes.
  std::unique_lock lock(StateLock());
  // An immutable file cannot be renamed over, even by root. On the first save there is no file
  // yet: chattr fails, that is logged, and the write goes ahead.
  ModifyFileAttr(path, "-i");
  auto written = WriteFileAtomic(path, content, 0644);
  if (!written) LOG_ERROR("save {} config file failed {}", what, written.error().Text());
  // After a failed write this protects the old content again. The caller gets the write's result;
  // a failed attribute change is only logged.
  ModifyFileAttr(path, "+i");
  return written;
}

}  // namespace

bool info::IsEnabled() const {
  if (enabled_) return true;
  struct stat st;
  if (::stat(SystemPath(kVerifierDevice).c_str(), &st) == 0) return false;
  // Copied at once, because logging may overwrite errno before the final comparison.
  const int e = errno;
  if (e != ENOENT) LOG_ERROR("status of {} failed: {}", kVerifierDevice, SysError(e));
  return e == ENOENT;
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
  auto content = ReadWholeFile(SystemPath(kSignatureFile));
  // A missing file and a failed read look the same to the caller.
  if (!content) return {false, ""};
  return {true, std::move(*content)};
}

std::pair<bool, std::string> ReadEnabledConf() {
  auto content = ReadWholeFile(SystemPath(kEnabledFile));
  if (!content) return {false, ""};
  // The match is exact: "1\n" gives false together with that content. The comparison is done
  // before the string is moved into the pair.
  return {*content == "1", std::move(*content)};
}

Result<> SaveSignatureConf(const std::string& bytes) {
  return SaveStateFile(SystemPath(kSignatureFile), bytes, "signature");
}

Result<> SaveEnabledConf() { return SaveStateFile(SystemPath(kEnabledFile), "1", "enabled"); }

void InitSignatureConf() {
  struct stat st;
  // An existing file is kept whatever it holds. The empty one created below counts as present, but
  // VerifySignatureConf never accepts it.
  if (::stat(SystemPath(kSignatureFile).c_str(), &st) == 0) return;
  (void)SaveSignatureConf("");
}

std::pair<bool, std::string> VerifySignatureConf(const std::string& id) {
  auto [present, sig] = ReadSignatureConf();
  // Returning here keeps a machine without an authorisation from logging a verification warning on
  // each query.
  if (!present || sig.empty()) return {false, sig};
  return {VerifySignature(sig, id).has_value(), sig};
}

Result<std::vector<std::string>> loadOrreryCertificates() {
  const std::string dir = SystemPath(kCertificateDir);
  auto names = ListDir(dir);
  if (!names) return Fail(names.error());
  std::vector<std::string> certs;
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is not filtered out here but
    // goes on to the read.
    if (!name.ends_with("crt") || (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
      continue;
    auto content = ReadWholeFile(path);
    if (!content) {
      fmt::print("Failed to load certificate file: {} {}\n", name, content.error().Text());
      continue;
    }
    auto block = rsa::DecodePem(*content);
    if (!block) {
      fmt::print("Failed to decode certificate file by pem\n");
      continue;
    }
    certs.push_back(std::move(block->bytes));
  }
  // Standard output is usually buffered when it is not a terminal; flushing brings the messages
  // above out now.
  std::fflush(stdout);
  return certs;
}

Result<> VerifySignature(const std::string& sig, const std::string& id) {
  if (sig.empty()) {
    LOG_WARN("verify signature failed because signature is empty");
    return Fail("signature empty");
  }
  auto certs = loadOrreryCertificates();
  if (!certs) {
    LOG_ERROR("Failed to load certificates: {}", certs.error().Text());
    return Fail(certs.error());
  }
  // For the id "ab" the signed text must be "abab".
  if (auto ok = signinfo::VerifySignInfo(*certs, sig, id + id); !ok) {
    LOG_ERROR("Failed to verify signature error is: {}", ok.error().Text());
    return ok;
  }
  return {};
}

void ModifyFileAttr(const std::string& path, const std::string& attr) {
  for (const char* tool : {"/usr/bin/chattr", "/bin/chattr"}) {
    auto r = RunProcess({tool, attr, path}, kChattrOptions);
    // The first success ends the loop, so a logged failure of the first path may be followed by
    // success with the second.
    if (r && r->Succeeded()) return;
    std::string why = !r ? r.error().Text()
                         : (r->term_signal ? "signal " + std::to_string(r->term_signal)
                                           : "exit status " + std::to_string(r->exit_status));
    LOG_ERROR("Failed to modify file attr: {} {} {}", attr, r ? r->out : std::string(), why);
  }
}

}  // namespace orrery::helper::developermode
