// The process-wide storage connection of the settings synchronisation.
//
// CloudConnect makes the connection at the first sync run (backend
// discovery, credentials, bucket) and hands out the same CloudStorage for
// the life of the process. The connection behind it is made again, so that
// it always serves the account that is signed in now with credentials that
// are still valid:
//   - when the signed-in user ID differs from the one it was made for
//     (checked by CloudConnect: another account's prefix and credentials
//     are never used);
//   - when the S3 credentials are past their expiration (checked by
//     CloudConnect);
//   - when a request is refused for its credentials (blob::ErrUnauthorized):
//     the call is retried once on a new connection, at most once between
//     two CloudConnect calls (one sync run).
// A failed creation stores nothing (a stale connection is dropped), so the
// next call tries again.
//
// Threads: CloudConnect and the calls may come from any thread; one mutex
// guards the connection and its bookkeeping, and requests run outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "sync/storage/storage.h"
#include "sync/storage/token_source.h"

namespace orrery::storage {

inline constexpr std::chrono::seconds kCloudCallTimeout{300};

class CloudStorage {
 public:
  // Makes the Storage for a token source and machine identifier.
  using Factory = std::function<Result<Storage>(const TokenSource*, const std::string&)>;

  CloudStorage(const TokenSource* token, std::string hwID, Factory factory,
               std::chrono::milliseconds timeout = kCloudCallTimeout);

  // The operations of the Storage, each under a fresh deadline of
  // kCloudCallTimeout.
  Result<GetResult> Get(std::string_view key, const GetOptions& options);
  Result<std::string> Set(std::string_view key, std::string_view data, const SetOptions& options);
  // Get with version "latest"; known: the newest version of the key seen
  // before, if any (Storage::Latest).
  Result<GetResult> GetLatest(std::string_view key, std::string_view known = {});
  // Every version of exactly this key after the version after (all when
  // empty).
  Result<std::vector<ListObject>> Versions(std::string_view key, std::string_view after = {});
  // The metadata kept with one version of key.
  Result<blob::Metadata> Metadata(std::string_view key, std::string_view version);
  // Every object of the account (versioned or not).
  Result<std::vector<ListObject>> Objects();
  // Deletes these versions in batches; one already gone counts as deleted.
  Result<> RemoveVersions(const std::vector<ListObject>& versions);

  // The Storage currently behind the connection (nullptr when dropped).
  std::shared_ptr<const Storage> core() const;
  const TokenSource* token() const { return token_; }
  const std::string& hwID() const { return hwID_; }

  // ---- for CloudConnect ----
  // Makes the Storage anew; on failure the old one is dropped.
  Result<> Rebuild();
  // Whether the Storage must be made again before use: none, another
  // account signed in, or its credentials expired.
  bool Stale() const;
  // A new sync run: a refused request may rebuild the connection once.
  void StartRun();

 private:
  template <typename T>
  Result<T> Call(const std::function<Result<T>(const Storage&, const Context&)>& op);
  bool TakeRefusalRebuild();

  const TokenSource* const token_;
  const std::string hwID_;
  const Factory factory_;
  const std::chrono::milliseconds timeout_;

  mutable std::mutex mu_;
  std::shared_ptr<const Storage> core_;  // guarded by mu_
  std::int64_t user_ = 0;                // guarded by mu_: account core_ was made for
  bool refusal_rebuild_spent_ = false;   // guarded by mu_
};

// Makes and keeps one CloudStorage. CloudConnect uses a process-wide
// instance; tests make their own.
class CloudConnector {
 public:
  explicit CloudConnector(CloudStorage::Factory factory = nullptr,
                          std::chrono::milliseconds timeout = kCloudCallTimeout);

  // "empty token" without a token source.
  Result<std::shared_ptr<CloudStorage>> Connect(const TokenSource* token, const std::string& hwID);

 private:
  const CloudStorage::Factory factory_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::shared_ptr<CloudStorage> conn_;  // guarded by mu_
};

// The process-wide connection (NewStorage behind it).
Result<std::shared_ptr<CloudStorage>> CloudConnect(const TokenSource* token,
                                                   const std::string& hwID);

}  // namespace orrery::storage
