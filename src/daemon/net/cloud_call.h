// The cloud-server call layer: the twin of the account-server layer
// (net/http_call.h) with its own client and a smaller answer mapping. The
// session record renews and signs in through it, the cloud service signs out
// and fetches its whitelist through it.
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

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_call.h"
#include "net/http_client.h"

namespace orrery::client {

// The cloud server's API base: the setting terncloud.Server followed by
// "/api/v0".
std::string TernCloudServerAPI();

// This layer's client, created on first use.
net::HttpClient& Client();

Result<std::string> HTTPCall(std::string_view method, std::string_view url,
                             const std::optional<net::StrMap>& headers = std::nullopt,
                             const std::optional<net::AnyMap>& query = std::nullopt,
                             const std::optional<net::AnyMap>& body = std::nullopt);

}  // namespace orrery::client
