// The two tokens the cloud service derives for other components:
//   - the nexus access token, from the cloud server for the current cloud
//     token (the account service's operations use it);
//   - the auto-login key of the account server for the signed-in user
//     (NexusLoginToken on the bus).
// Both calls run on the caller's thread and go through the account-server
// call layer's client (net/http_call.h).
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::cloud {

// GET /api/v0/nexusAccessToken under terncloud.Server with the query key =
// hex MD5 of AccessTokenKey followed by the token, cookie token and Referer
// terncloud.Server. Any failure is logged and reported as ErrNetworkFail.
Result<std::string> GetNexusAccessToken(const std::string& token);

// GET /api/daemon/registerloginkey under ORRERYID_OAUTH_URI for username,
// with the session ID header. The whole body is decoded whatever the status;
// its member autoLoginKey is the answer (empty when absent).
Result<std::string> GetNexusLoginToken(const std::string& username, const std::string& session_id);

}  // namespace orrery::cloud
