#include "keyring/local_cache.h"

#include <string>

#include <fmt/format.h>

#include "keyring/keyring.h"
#include "session/json_codec.h"

namespace orrery::keyring {

namespace codec = session::codec;

std::string LocalCache::Marshal() const {
  codec::Writer w;
  w.String("version", Version);
  w.Bytes("data", Data);
  if (!Base.empty()) w.String("base", Base);
  if (!Pending.empty()) {
    w.String("pending", Pending);
    w.String("pending_base", PendingBase);
    if (!PendingAlso.empty()) w.String("pending_also", PendingAlso);
  }
  if (!Local.empty()) w.Bytes("local", Local);
  return std::move(w).Finish();
}

Result<> LocalCache::Unmarshal(std::string_view text) {
  return codec::Decode(text, "LocalCache",
                       {{"version", &Version},
                        {"data", codec::Bytes{&Data}},
                        {"base", &Base},
                        {"pending", &Pending},
                        {"pending_base", &PendingBase},
                        {"pending_also", &PendingAlso},
                        {"local", codec::Bytes{&Local}}});
}

namespace {

std::string Service(std::string_view module) {
  return fmt::format("orreryid-sync-daemon-{}", module);
}
std::string User(std::int64_t user_id) { return fmt::format("orreryid-sync-daemon-{}", user_id); }

}  // namespace

Result<LocalCache> LoadLocalCache(std::string_view module, std::int64_t user_id) {
  auto text = Get(Service(module), User(user_id));
  if (!text) return Fail(text.error());
  LocalCache cache;
  if (auto r = cache.Unmarshal(*text); !r) return Fail(r.error());
  return cache;
}

Result<> SaveLocalCache(std::string_view module, std::int64_t user_id, const LocalCache& cache) {
  return Set(Service(module), User(user_id), cache.Marshal());
}

}  // namespace orrery::keyring
