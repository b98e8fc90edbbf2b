/*
 * Stores a LocalCache as JSON text and reads it back, with the same member names on both sides. A
 * name changed on one side alone would be ignored as unknown when read.
 */
#include "session/local_cache.h"

#include <utility>

#include "session/json_codec.h"

namespace orrery::session {

std::string LocalCache::Marshal() const {
  codec::Writer w;
  w.String("version", Version);
  w.Bytes("data", Data);
  if (!Base.empty()) w.String("base", Base);
  // PendingBase is written even when empty, because that means a module without a cloud record;
  // without Pending, neither companion is stored.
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

}  // namespace orrery::session
