// The cloud-server call layer: the twin of the account-server layer
// (net/http_call.h) with its own client and a smaller answer mapping. The
// session record renews and signs in through it, the cloud service signs out
// and fetches its whitelist through it.
//
// Time limit: every request of the session daemon's two call layers (this
// one and the account-server layer, which start-up limits) ends after at
// most kCallTimeout, answered or not. The limit lies below the bus's
// 25-second reply limit, so a bus method that makes one server call answers
// its caller with that call's own error instead of the caller giving up
// first; and a server that never answers holds a worker for at most that
// long. Connecting alone is limited to 5 seconds (net/http_client.h).
//
// Differences from the account-server layer that callers rely on:
//   - no cookie map; only the header "token" (any case) also goes out as a
//     cookie, "X-OrreryID-SessionID" does not;
//   - no Content-Type is ever added;
//   - of the server's result codes only 2004 becomes a coded error
//     (ErrRecordNotExist); any other failed result is a plain error with the
//     server's message;
//   - status 404 is empty data and no error (callers that decode data treat
//     empty data as a decoding failure; callers that ignore it, such as
//     sign-out, treat it as success); 401 -> ErrLoginExpired, any other
//     status but 200 -> ErrNetworkFail.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_call.h"
#include "net/http_client.h"

namespace orrery::client {

inline constexpr std::chrono::seconds kCallTimeout{20};

// The cloud server's API base: the setting terncloud.Server followed by
// "/api/v0".
std::string TernCloudServerAPI();

// This layer's client, created on first use with the kCallTimeout limit.
net::HttpClient& Client();

Result<std::string> HTTPCall(std::string_view method, std::string_view url,
                             const std::optional<net::StrMap>& headers = std::nullopt,
                             const std::optional<net::AnyMap>& query = std::nullopt,
                             const std::optional<net::AnyMap>& body = std::nullopt);

}  // namespace orrery::client
