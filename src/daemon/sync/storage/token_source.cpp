/*
 * Supplies the access token and user ID from the process-wide session record, through one shared
 * object that keeps no copy of either.
 */
#include "sync/storage/token_source.h"

#include "session/session_data.h"

namespace orrery::storage {
namespace {

class SessionSource : public TokenSource {
 public:
  Result<std::string> Token() const override { return session::SessionGlobal().Token(); }
  std::int64_t UserID() const override { return session::SessionGlobal().UserID(); }
};

}  // namespace

const TokenSource& SessionTokenSource() {
  static const SessionSource source;
  return source;
}

}  // namespace orrery::storage
