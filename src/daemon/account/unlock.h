// Device unlock for developer mode: the account service asks the open-API
// server for a signed authorisation bound to this machine's hardware record
// and hands it, unchanged, to the system helper's EnableDeveloperMode.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace orrery::account {

// The unlock task asks the token generator up to kTokenTries times, waiting
// kTokenWait after each empty answer, then once more for the token it sends.
inline constexpr int kTokenTries = 10;
inline constexpr std::chrono::seconds kTokenWait{1};

// Limit of the whole unlock request: the task runs in the background, but a
// server that never answers would hold it, and with it the one-task-at-a-
// time rule, for ever.
inline constexpr std::chrono::seconds kUnlockRequestTimeout{30};

// POST <OPENAPI_NIMO_API>/unlock/v1 with the hardware JSON as body and the
// headers Content-Type: application/json and Access-Token (sent even when
// empty). Status 200: the body, an opaque authorisation. Any other status:
// an error whose text is the body. No answer: the transport error.
Result<std::string> doUnlockRequest(const std::string& hardware_json, const std::string& token);

}  // namespace orrery::account
