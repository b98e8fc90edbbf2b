// The desktop's login client as the cloud service drives it. Sign-in starts
// with Register (who we are and where to call back) and Authorize (what to
// ask the user for); the client shows the sign-in and later calls back
// OnAuthorized (code, state) or OnCancel on the cloud service's object. Both
// calls are plain method calls on the shared session bus, made from a bus
// handler's worker thread.
#pragma once

#include "base/error.h"

namespace orrery::cloud {

inline constexpr const char* kClientName = "com.orrery.orreryid.Client";
inline constexpr const char* kClientPath = "/com/orrery/orreryid/Client";
inline constexpr const char* kClientInterface = "com.orrery.orreryid.Client";

// Register with the settings' client ID and this service's name, path and
// interface, then Authorize with the client ID, the scopes, the redirect URI
// (terncloud.Server + "/oauth/callback") and the state. Returns as soon as
// Authorize has returned; the first failing call's error is returned.
Result<> DoLogin();

}  // namespace orrery::cloud
