// The stored forms read back from the keyring, where any process of the user
// may write: the session record, the account server's renewal answer and the
// module caches. Decoding must end in a value or an error, never a crash or
// an escaping exception; a record that decodes must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keyring/local_cache.h"
#include "session/session_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  orrery::session::SessionData session;
  if (session.Unmarshal(text)) {
    orrery::session::SessionData again;
    if (!again.Unmarshal(session.Marshal())) std::abort();
  }
  (void)session.ForLog();

  orrery::session::RefreshSessData refresh;
  (void)orrery::record::Unmarshal(text, refresh);

  orrery::keyring::LocalCache cache;
  if (cache.Unmarshal(text)) {
    orrery::keyring::LocalCache again;
    if (!again.Unmarshal(cache.Marshal()) || again.Data != cache.Data) std::abort();
  }
  return 0;
}
