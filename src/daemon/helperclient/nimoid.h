// The machine's device identifier for the account server's local-user
// binding calls. The helper registers the machine and keeps the identifier;
// the session daemon only asks it, over the helper client's connection.
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::helperclient {

// The helper's NIMOID answer; a failure is logged ("get NIMOID fail: ...")
// and returned as the helper client gave it.
Result<std::string> GetNIMOID();

}  // namespace orrery::helperclient
