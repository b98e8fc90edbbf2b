#include "developermode/developer_mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"

namespace orrery::helper::developermode {
namespace {

std::shared_mutex& StateLock() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}

std::string SysError(int e) { return std::strerror(e); }

const ProcessOptions kChattrOptions{.timeout = std::chrono::seconds(10), .merge_stderr = true};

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
  if (auto r = WriteFileAtomic(path, content, 0644); !r)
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
  auto content = ReadWholeFile(SystemPath(kSignatureFile));
  if (!content) return {false, ""};
  return {true, std::move(*content)};
}

std::pair<bool, std::string> ReadEnabledConf() {
  auto content = ReadWholeFile(SystemPath(kEnabledFile));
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
    auto r = RunProcess({tool, attr, path}, kChattrOptions);
    if (r && r->Succeeded()) return;
    std::string why = !r ? r.error().Text()
                         : (r->term_signal ? "signal " + std::to_string(r->term_signal)
                                           : "exit status " + std::to_string(r->exit_status));
    LOG_ERROR("Failed to modify file attr: {} {} {}", attr, r ? r->out : std::string(), why);
  }
}

}  // namespace orrery::helper::developermode
