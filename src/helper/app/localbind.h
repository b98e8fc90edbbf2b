// The account-server calls the helper makes for the greeter, the lock screen
// and the control center: whether a local user is bound to an account on
// this device, and the password-reset code. Every field goes out encrypted
// with the server's RSA public key (PKCS #1 v1.5, Base64), the key fetched
// anew for each call. Replies' data members are matched by key without
// regard to case; a missing key leaves the zero value.
//
// Run on the calling worker; each call is bounded by the account-server
// client's overall time limit (3 s in the helper).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orrery::helper {

// GET /api/localbind/nimoid?NIMOID=<encrypted>: whether the server knows
// the device identifier ("Flag").
Result<bool> DoCheckNIMOID(const std::string& nimoid);

// POST /api/localbind/user/bindcheck {"NIMOID","UUID"}: the binding ("UBID").
Result<std::string> DoCheckBind(const std::string& nimoid, const std::string& uuid);

// POST /api/localbind/send/captcha {"UBID","Account"}: the server's number
// ("Cd"). An undecodable reply is errno_::ErrNetworkFail.
Result<std::int32_t> DoSendResetCaptcha(const std::string& ubid, const std::string& account);

// POST /api/localbind/valid {"UBID","Account","Code"}: whether the code holds
// ("Flag"). An undecodable reply is errno_::ErrNetworkFail.
Result<bool> DoVerifyResetCaptcha(const std::string& ubid, const std::string& account,
                                  const std::string& code);

}  // namespace orrery::helper
