// The account-server call layer. Every call of the account service, the
// session record, the key fetch and the helper to the account server goes
// through HTTPCall: it builds the request, sends it over the layer's shared
// client, checks the status, decodes the answer envelope
//   {"result": bool, "code": int, "msg": text, "data": any, "err": any}
// and turns the server's result codes into coded errors (net/errno.h).
//
// Request rules:
//   - a body map is sent as a compact JSON object (sorted keys, <>& escaped);
//   - a query map is merged into the URL's own query, each value written in
//     its plain text form, and the whole query re-encoded in sorted key order;
//   - a POST without a header map carries "Content-Type: application/json";
//     callers that pass headers set Content-Type themselves;
//   - header names go out in canonical capitalisation; the headers "token"
//     and "X-OrreryID-SessionID" (any case) also go out as cookies of the
//     same name and value; each cookie-map entry is one more cookie.
// Answer rules:
//   - 401 -> ErrLoginExpired, any other status but 200 -> ErrNetworkFail,
//     no answer at all -> ErrNetworkFail;
//   - a body that cannot be read or decoded: that error, unchanged;
//   - result true: the data member re-encoded (gojson::Marshal), empty when
//     absent or null;
//   - result false: the code table in MapResultCode.
// Log lines show URLs, headers and bodies with secrets masked.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/envelope.h"
#include "net/http_client.h"

namespace orrery::net {

using StrMap = std::map<std::string, std::string>;
using AnyMap = std::map<std::string, nlohmann::json>;

// The account-server layer's client, created on first use.
HttpClient& AccountClient();

// Overall limit per request of the account-server client, set at start-up
// (the helper 3 seconds, the session daemon 20 seconds: client::kCallTimeout
// in src/daemon/net/cloud_call.h).
void SetOverallTimeout(std::chrono::milliseconds limit);

// The data bytes of a successful call. For the result codes 10016 and 10022
// the error carries the answer's data (Error::Data()); ErrorData gives the
// same bytes a successful call would have returned.
Result<std::string> HTTPCall(std::string_view method, std::string_view url,
                             const std::optional<StrMap>& headers = std::nullopt,
                             const std::optional<AnyMap>& query = std::nullopt,
                             const std::optional<AnyMap>& body = std::nullopt,
                             const std::optional<StrMap>& cookies = std::nullopt);

// The sending and decoding half of HTTPCall, for a request whose method, URL
// and body are already built.
Result<std::string> dealReqAndResp(HttpRequest request, const std::optional<StrMap>& headers,
                                   const std::optional<StrMap>& cookies);

// The error for an answer whose result is false.
Error MapResultCode(const ResponseSt& resp);

// The re-encoded data a coded error carries; empty when it carries none.
std::string ErrorData(const Error& e);

// ---- Request building shared with the cloud call layer ----

// A body map as JSON text: sorted keys, integers exact, other numbers in
// their shortest double form, strings with <>& escaped. NaN and infinities
// cannot be encoded.
Result<std::string> EncodeBody(const AnyMap& body);

// The plain text form of a value: text as it is, numbers in their shortest
// form (large and small doubles with an exponent, "1e+06"), true/false,
// "<nil>", lists as "[a b]", objects as "map[k:v]".
std::string FormatValue(const nlohmann::json& v);

// Checks method and URL, then merges query (when given) into the URL's own
// query and re-encodes it sorted by key; pairs of the old query that do not
// decode are dropped.
Result<std::string> BuildURL(std::string_view method, std::string_view url,
                             const std::optional<AnyMap>& query);

// Query encoding: A-Z a-z 0-9 - _ . ~ stay, blank becomes '+', the rest %XX.
std::string QueryEscape(std::string_view s);

// An ordered header set: Set replaces a header of the same canonical name,
// AddCookie appends "name=value" to the one Cookie header.
class HeaderSet {
 public:
  void Set(std::string_view name, std::string_view value);
  void AddCookie(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
  // Header lines for a log: "Name: value" with secret values masked.
  std::string ForLog() const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A body for a log line: secrets masked, then cut to a few KiB.
std::string BodyForLog(std::string_view body);

}  // namespace orrery::net
