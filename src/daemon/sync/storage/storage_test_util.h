// The world the storage tests run in: devcloud in-process, the real S3
// server behind the signature check, and a scratch system root whose
// settings file and /etc/environment point the program at devcloud.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/config.h"
#include "base/env.h"
#include "devcloud.h"
#include "s3_fixture.h"
#include "sync/storage/token_source.h"
#include "test_util.h"

namespace orrery::storage::testing {

// A token source with settable answers.
class FixedTokens : public TokenSource {
 public:
  FixedTokens(std::string token, std::int64_t user) : token_(std::move(token)), user_(user) {}
  Result<std::string> Token() const override {
    std::lock_guard lock(mu_);
    if (error_) return Fail(*error_);
    return token_;
  }
  std::int64_t UserID() const override {
    std::lock_guard lock(mu_);
    return user_;
  }
  void Set(std::string token, std::int64_t user) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    user_ = user;
    error_.reset();
  }
  void SetError(Error e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }

 private:
  mutable std::mutex mu_;
  std::string token_;
  std::int64_t user_;
  std::optional<Error> error_;
};

class World {
 public:
  World() {
    std::string error;
    if (!dc.Start(&error)) throw std::runtime_error("devcloud: " + error);
    s3 = test::S3Store::Start(dc);
    root_.Write(
        "usr/share/orrery-orreryid-daemon/settings/settings.ini",
        "[terncloud]\nServer = " + dc.CloudURL() + "\nCacheDir = " + root_.path() + "/cache\n");
    root_.Write("etc/environment", std::string(env::kSyncServerApi) + "=" + dc.SyncURL() + "\n");
    env_.emplace("ORRERY_TEST_ROOT", root_.path());
    if (auto r = config::InitTernCloudConf(); !r) throw std::runtime_error(r.error().Text());
    env::InitEnv();
  }
  ~World() {
    env_.reset();
    // Later tests see the settings of their own root, not this one.
    (void)config::InitTernCloudConf();
    env::InitEnv();
  }

  // Seeds an account (storage: the backend the cloud server names for it)
  // and opens a session; the token source carries its token and user ID.
  std::unique_ptr<FixedTokens> SignIn(const std::string& username, std::int64_t uid,
                                      const std::string& storage = "minio") {
    devcloud::Account a;
    a.username = username;
    a.uid = uid;
    a.storage = storage;
    dc.AddAccount(a);
    return std::make_unique<FixedTokens>(dc.OpenSession(username).first, uid);
  }

  static std::string Prefix(std::int64_t uid) { return "sync/" + std::to_string(uid); }

  devcloud::Server dc;
  std::unique_ptr<test::S3Store> s3;

 private:
  test::TempDir root_;
  std::optional<test::ScopedEnv> env_;
};

}  // namespace orrery::storage::testing
