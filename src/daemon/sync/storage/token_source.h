// Where the settings synchronisation takes the cloud access token from.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orrery::storage {

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The current access token, asked anew for every request that needs one
  // (tokens are renewed while the process runs).
  virtual Result<std::string> Token() const = 0;
  // The signed-in account the token belongs to; 0 when none. A storage
  // connection is bound to the account it was made for.
  virtual std::int64_t UserID() const = 0;
};

// The process-wide session record as a token source.
const TokenSource& SessionTokenSource();

}  // namespace orrery::storage
