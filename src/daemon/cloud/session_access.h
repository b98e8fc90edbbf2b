// What the cloud service's whitelist, switches and task loop need of the
// session record. The process-wide session record implements it; keeping the
// dependency this narrow lets those parts stay independent of how the record
// is stored and renewed.
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::cloud {

class SessionAccess {
 public:
  virtual ~SessionAccess() = default;

  // The cloud token. An expired session with a token posts MsgSessionClear
  // and yields "not login or login expired"; a session without a token
  // yields "param invalid".
  virtual Result<std::string> Token() = 0;

  // The signed-in account's identifier, empty without a session.
  virtual std::string NexusID() = 0;

  // True without a cloud sign-in or once the token's expiry has passed.
  virtual bool IsExpired() = 0;
};

}  // namespace orrery::cloud
