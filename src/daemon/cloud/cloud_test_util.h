// Shared pieces of the cloud service's unit tests: a settings file under a
// scratch system root, and a session record with fixed answers.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/config.h"
#include "cloud/session_access.h"
#include "core/task_channel.h"
#include "net/errno.h"
#include "test_util.h"

namespace orrery::cloud::testing {

// A scratch system root (ORRERY_TEST_ROOT) holding a settings file, loaded
// as the process-wide settings for the fixture's lifetime.
class SettingsRoot {
 public:
  explicit SettingsRoot(const std::string& extra_lines = "",
                        const std::string& cycles =
                            "ClearCycle = 24\nWhiteListCycle = 60\n"
                            "MsgPullCycle = 60\n",
                        const std::string& server = "http://127.0.0.1:1")
      : env_(std::in_place, "ORRERY_TEST_ROOT", root_.path()) {
    root_.Write("usr/share/orrery-orreryid-daemon/settings/settings.ini",
                "[terncloud]\nServer = " + server + "\nCacheDir = " + root_.path() + "/cache\n" +
                    cycles + extra_lines);
    auto r = config::InitTernCloudConf();
    if (!r) throw std::runtime_error(r.error().Text());
  }
  ~SettingsRoot() {
    env_.reset();
    // Later tests see the settings of their own root, not this stale one.
    (void)config::InitTernCloudConf();
  }
  const std::string& path() const { return root_.path(); }
  std::string Write(const std::string& rel, const std::string& content) const {
    return root_.Write(rel, content);
  }

 private:
  test::TempDir root_;
  std::optional<test::ScopedEnv> env_;
};

// The session as the cloud service sees it, with settable answers.
class FixedSession : public SessionAccess {
 public:
  Result<std::string> Token() override {
    std::lock_guard lock(mu_);
    if (!token_error.empty())
      return Fail(token_error == "expired" ? errno_::ErrLoginExpired : errno_::ErrParamInvalid);
    return token;
  }
  std::string NexusID() override {
    std::lock_guard lock(mu_);
    return nexus_id;
  }
  bool IsExpired() override {
    std::lock_guard lock(mu_);
    return expired;
  }

  std::string token = "tok-1";
  std::string token_error;  // "", "expired" or "none"
  std::string nexus_id = "nexus-1";
  bool expired = false;

 private:
  std::mutex mu_;
};

// Everything currently waiting on the process-wide task channel.
inline std::vector<core::MsgSt> DrainTaskChannel() {
  std::vector<core::MsgSt> out;
  while (auto m = core::TaskChannel().ReceiveFor(std::chrono::milliseconds(0))) {
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace orrery::cloud::testing
