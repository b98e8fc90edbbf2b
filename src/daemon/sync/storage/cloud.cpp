/*
 * Keeps one Storage behind a lock and replaces it when the signed-in user changes, its credentials
 * expire or a request is refused for them. CloudConnector::Connect builds the CloudStorage once;
 * on later calls it runs StartRun, then Stale and, if needed, Rebuild. The operations go through
 * Call, which takes a shared copy of the current Storage, uses it without holding the lock, and
 * may rebuild and repeat once. mu_ guards the Storage, the user ID it was made for and the flag
 * that limits such repeats.
 */
#include "sync/storage/cloud.h"

#include "base/log.h"
#include "sync/storage/backend.h"

namespace orrery::storage {

// Makes no connection: until Rebuild succeeds, core_ is null and an operation fails with "no
// storage connection".
CloudStorage::CloudStorage(const TokenSource* token, std::string hwID, Factory factory,
                           std::chrono::milliseconds timeout)
    : token_(token),
      hwID_(std::move(hwID)),
      factory_(factory ? std::move(factory) : Factory(&NewStorage)),
      timeout_(timeout) {}

// The returned pointer keeps the Storage alive for a running request even when Rebuild replaces it
// meanwhile.
std::shared_ptr<const Storage> CloudStorage::core() const {
  std::lock_guard lock(mu_);
  return core_;
}

Result<> CloudStorage::Rebuild() {
  std::lock_guard lock(mu_);
  // Taken before the backend request: should the account change meanwhile,
  // the next check sees a difference and makes the connection again.
  const std::int64_t user = token_->UserID();
  // Dropped before the factory runs, so a failure leaves no Storage and Stale stays true.
  core_.reset();
  auto made = factory_(token_, hwID_);
  if (!made) return Fail(made.error());
  core_ = std::make_shared<const Storage>(std::move(*made));
  user_ = user;
  return {};
}

bool CloudStorage::Stale() const {
  std::lock_guard lock(mu_);
  if (!core_) return true;
  if (token_->UserID() != user_) return true;
  // A Storage without an expiry goes stale only through the user ID.
  const auto expiry = core_->Expiry();
  return expiry && std::chrono::system_clock::now() >= *expiry;
}

void CloudStorage::StartRun() {
  std::lock_guard lock(mu_);
  refusal_rebuild_spent_ = false;
}

// True for the first caller since StartRun and false for later ones: exchange hands back the old
// flag while setting it.
bool CloudStorage::TakeRefusalRebuild() {
  std::lock_guard lock(mu_);
  return !std::exchange(refusal_rebuild_spent_, true);
}

template <typename T>
Result<T> CloudStorage::Call(const std::function<Result<T>(const Storage&, const Context&)>& op) {
  // Both tries share this deadline: with 300 seconds, a refusal after 40 leaves the second try
  // less than 260, since the rebuild's time counts too.
  const Context ctx = Context::WithTimeout(timeout_);
  auto core = this->core();
  if (!core) return Fail("no storage connection");
  auto r = op(*core, ctx);
  // TakeRefusalRebuild spends the run's one retry, so it is asked last, once the error is known to
  // be a refusal.
  if (r || !r.error().Is(blob::ErrUnauthorized) || !TakeRefusalRebuild()) return r;
  LOG_WARN("[storage] request refused for its credentials, connecting again");
  if (auto rebuilt = Rebuild(); !rebuilt) return Fail(rebuilt.error());
  core = this->core();
  return op(*core, ctx);
}

Result<GetResult> CloudStorage::Get(std::string_view key, const GetOptions& options) {
  return Call<GetResult>(
      [&](const Storage& s, const Context& ctx) { return s.Get(ctx, key, options); });
}

Result<std::string> CloudStorage::Set(std::string_view key, std::string_view data,
                                      const SetOptions& options) {
  return Call<std::string>(
      [&](const Storage& s, const Context& ctx) { return s.Set(ctx, key, data, options); });
}

Result<std::vector<ListObject>> CloudStorage::Versions(std::string_view key,
                                                       std::string_view after) {
  return Call<std::vector<ListObject>>(
      [&](const Storage& s, const Context& ctx) { return s.Versions(ctx, key, after); });
}

Result<blob::Metadata> CloudStorage::Metadata(std::string_view key, std::string_view version) {
  return Call<blob::Metadata>(
      [&](const Storage& s, const Context& ctx) { return s.Metadata(ctx, key, version); });
}

Result<std::vector<ListObject>> CloudStorage::Objects() {
  return Call<std::vector<ListObject>>(
      [&](const Storage& s, const Context& ctx) -> Result<std::vector<ListObject>> {
        auto it = s.List(ctx, ListOptions{});
        // Made inside the operation, so a repeat after a refusal starts from an empty list.
        std::vector<ListObject> out;
        for (;;) {
          auto o = it.Next(ctx);
          if (!o) {
            if (o.error().Is(blob::ErrEndOfList)) return out;
            return Fail(Error::Wrap("Next", o.error()));
          }
          out.push_back(std::move(*o));
        }
      });
}

Result<> CloudStorage::RemoveVersions(const std::vector<ListObject>& versions) {
  return Call<void>(
      [&](const Storage& s, const Context& ctx) { return s.RemoveVersions(ctx, versions); });
}

Result<GetResult> CloudStorage::GetLatest(std::string_view key, std::string_view known) {
  return Get(key, GetOptions{kLatest, std::string(known)});
}

CloudConnector::CloudConnector(CloudStorage::Factory factory, std::chrono::milliseconds timeout)
    : factory_(std::move(factory)), timeout_(timeout) {}

Result<std::shared_ptr<CloudStorage>> CloudConnector::Connect(const TokenSource* token,
                                                              const std::string& hwID) {
  if (token == nullptr) return Fail("empty token");
  // Held through Rebuild, so threads connecting at the same time end up with one connection.
  std::lock_guard lock(mu_);
  if (!conn_) {
    auto conn = std::make_shared<CloudStorage>(token, hwID, factory_, timeout_);
    if (auto made = conn->Rebuild(); !made) return Fail(made.error());
    conn_ = std::move(conn);
    return conn_;
  }
  conn_->StartRun();
  if (conn_->Stale()) {
    LOG_INFO("[storage] account or credentials changed, connecting again");
    if (auto made = conn_->Rebuild(); !made) {
      conn_.reset();
      return Fail(made.error());
    }
  }
  return conn_;
}

Result<std::shared_ptr<CloudStorage>> CloudConnect(const TokenSource* token,
                                                   const std::string& hwID) {
  static CloudConnector connector;
  return connector.Connect(token, hwID);
}

}  // namespace orrery::storage
