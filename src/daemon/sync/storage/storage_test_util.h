// The world the storage tests run in: devcloud in-process, the real S3
// server behind the signature check, and a scratch system root whose
// settings file and /etc/environment point the program at devcloud.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/config.h"
#include "base/digest.h"
#include "base/env.h"
#include "devcloud.h"
#include "s3_fixture.h"
#include "sync/storage/backend.h"
#include "sync/storage/blob.h"
#include "sync/storage/s3.h"
#include "sync/storage/token_source.h"
#include "sync/storage/ucloud.h"
#include "sync/storage/upyun.h"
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

// A bucket that counts what goes through it to the driver below: listing
// requests, names listed, and every other request.
class CountingBucket : public blob::Bucket {
 public:
  explicit CountingBucket(std::shared_ptr<blob::Bucket> inner) : inner_(std::move(inner)) {}

  bool IsNotExist(const Error& e) const override { return inner_->IsNotExist(e); }
  bool CanStartAfter() const override { return inner_->CanStartAfter(); }

  std::atomic<std::size_t> listings{0}, listed{0}, requests{0};
  void Reset() { listings = listed = requests = 0; }

 protected:
  Result<std::string> readObject(const Context& ctx, std::string_view name) override {
    ++requests;
    return inner_->ReadAll(ctx, name);
  }
  Result<> writeObject(const Context& ctx, std::string_view name, std::string_view data,
                       std::string_view, std::string_view content_md5,
                       const blob::Metadata& metadata) override {
    ++requests;
    return inner_->WriteAll(ctx, name, data, content_md5, metadata);
  }
  Result<blob::Metadata> readMetadata(const Context& ctx, std::string_view name) override {
    ++requests;
    return inner_->ReadMetadata(ctx, name);
  }
  Result<> deleteObject(const Context& ctx, std::string_view name) override {
    ++requests;
    return inner_->Delete(ctx, name);
  }
  Result<> deleteObjects(const Context& ctx, const std::vector<std::string>& names) override {
    ++requests;
    return inner_->DeleteMany(ctx, names);
  }
  Result<blob::Page> listPage(const Context& ctx, std::string_view prefix,
                              std::string_view page_token) override {
    return counted(inner_->ListPage(ctx, prefix, page_token));
  }
  Result<blob::Page> listPageAfter(const Context& ctx, std::string_view prefix,
                                   std::string_view start_after) override {
    return counted(inner_->ListPage(ctx, prefix, {}, start_after));
  }

 private:
  Result<blob::Page> counted(Result<blob::Page> page) {
    ++requests;
    ++listings;
    if (page) listed += page->objects.size();
    return page;
  }
  std::shared_ptr<blob::Bucket> inner_;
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

  // A bucket of store ("minio", devcloud::kUpyun or kUcloud) for the
  // account of tokens, opened as the backend would (S3 listing pages of
  // s3_page_size names).
  std::shared_ptr<blob::Bucket> OpenBucket(const std::string& store, const TokenSource* tokens,
                                           int s3_page_size = 1000) {
    if (store == devcloud::kUpyun) {
      return OpenUpyunBucket(dc.options().upyun_bucket,
                             std::make_shared<orrerySyncAuth>("upyun", "hw-test", tokens),
                             dc.UpyunEndpoint());
    }
    if (store == devcloud::kUcloud) {
      return OpenUcloudBucket(dc.options().ucloud_bucket,
                              std::make_shared<orrerySyncAuth>("ucloud", "hw-test", tokens),
                              dc.UcloudEndpoint());
    }
    auto creds = MinioAuthToken(orrerySyncAuth("minio", "hw-test", tokens));
    if (!creds) throw std::runtime_error(creds.error().Text());
    auto client = S3Client::New({.endpoint = creds->MinioURL,
                                 .region = creds->Region,
                                 .access_key_id = creds->AccessKeyID,
                                 .secret_access_key = creds->SecretAccessKey,
                                 .session_token = creds->SessionToken,
                                 .page_size = s3_page_size});
    if (!client) throw std::runtime_error(client.error().Text());
    auto bucket = (*client)->OpenBucket(creds->Bucket);
    if (!bucket) throw std::runtime_error(bucket.error().Text());
    return *bucket;
  }

  // Puts an object: into a signed store's stand-in directly, into S3
  // through bucket.
  void Put(const std::string& store, blob::Bucket& bucket, const std::string& name,
           const std::string& data) {
    if (store == devcloud::kUpyun || store == devcloud::kUcloud) {
      dc.PutObject(
          store, store == devcloud::kUpyun ? dc.options().upyun_bucket : dc.options().ucloud_bucket,
          name, {data, "text/plain", std::chrono::system_clock::now()});
      return;
    }
    const Context ctx = Context::WithTimeout(std::chrono::seconds(30));
    if (auto r = bucket.WriteAll(ctx, name, data, MD5(data)); !r)
      throw std::runtime_error(r.error().Text());
  }

  // The names stored below prefix, sorted, as the store itself has them.
  std::vector<std::string> Names(const std::string& store, const std::string& prefix) const {
    if (store == devcloud::kUpyun || store == devcloud::kUcloud) {
      return dc.ObjectNames(
          store, store == devcloud::kUpyun ? dc.options().upyun_bucket : dc.options().ucloud_bucket,
          prefix);
    }
    return s3->StoredNames(prefix);
  }

  devcloud::Server dc;
  std::unique_ptr<test::S3Store> s3;

 private:
  test::TempDir root_;
  std::optional<test::ScopedEnv> env_;
};

// A fixture whose suite shares one World (made before its first test,
// removed after its last).
template <typename Base = ::testing::Test>
class WorldSuite : public Base {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static inline World* world_ = nullptr;
};

}  // namespace orrery::storage::testing
