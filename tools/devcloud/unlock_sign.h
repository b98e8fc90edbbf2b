// The signed unlock authorisation the open-API server hands out for a
// machine: the blob the session daemon passes, unchanged, to the helper's
// EnableDeveloperMode.
#pragma once

#include <string>

namespace devcloud {

// The authorisation for the machine with this identifier (the "id" of the
// hardware record the unlock request carries).
std::string UnlockAuthorisation(const std::string& machine_id);

}  // namespace devcloud
