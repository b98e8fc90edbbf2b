// The sync manager's per-module caches in the keyring: service
// "orreryid-sync-daemon-<module>", user "orreryid-sync-daemon-<user ID>".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "session/local_cache.h"

namespace orrery::keyring {

// Get of the module's item, then decoding; either failure is returned.
Result<session::LocalCache> LoadLocalCache(std::string_view module, std::int64_t user_id);

// Encoding, then Set of the module's item.
Result<> SaveLocalCache(std::string_view module, std::int64_t user_id,
                        const session::LocalCache& cache);

}  // namespace orrery::keyring
