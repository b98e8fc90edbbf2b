/*
 * Keeps each module's cache per user as one keyring item, encoded as text.
 */
#include "keyring/local_cache.h"

#include <string>

#include <fmt/format.h>

#include "keyring/keyring.h"

namespace orrery::keyring {

namespace {

std::string Service(std::string_view module) {
  return fmt::format("orreryid-sync-daemon-{}", module);
}
std::string User(std::int64_t user_id) { return fmt::format("orreryid-sync-daemon-{}", user_id); }

}  // namespace

Result<LocalCache> LoadLocalCache(std::string_view module, std::int64_t user_id) {
  auto text = Get(Service(module), User(user_id));
  // With no saved item this is kNotFound, not an empty cache.
  if (!text) return Fail(text.error());
  LocalCache cache;
  if (auto r = cache.Unmarshal(*text); !r) return Fail(r.error());
  return cache;
}

Result<> SaveLocalCache(std::string_view module, std::int64_t user_id, const LocalCache& cache) {
  // Replaces the whole item, so fields left empty in cache lose their stored values.
  return Set(Service(module), User(user_id), cache.Marshal());
}

}  // namespace orrery::keyring
