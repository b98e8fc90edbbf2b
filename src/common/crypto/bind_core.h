// The account server's RSA public key, fetched anew for every call that
// sends an encrypted field (the server may change it at any time).
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::bind_core {

// GET <ORRERYID_OAUTH_URI>/api/key with a Referer of the URI's scheme and
// host. The answer's data is a JSON text holding the Base64 of the PEM text;
// returns the PEM text. A URI without "//" fails without a request.
Result<std::string> DoGetRSAKey();

// The Referer value for uri: scheme, "//" and host (up to the next "/").
Result<std::string> RefererOf(const std::string& uri);

}  // namespace orrery::bind_core
