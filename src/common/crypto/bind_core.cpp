/*
 * Fetches the account server's public key with one GET: the configured base address yields both
 * the request URL and the Referer, and the reply is unquoted and Base64-decoded. A failing step is
 * logged and ends the call with its error.
 */
#include "crypto/bind_core.h"

#include <algorithm>

#include "base/digest.h"
#include "base/env.h"
#include "base/log.h"
#include "net/http_call.h"

namespace orrery::bind_core {

Result<std::string> RefererOf(const std::string& uri) {
  const auto slashes = uri.find("//");
  if (slashes == std::string::npos) {
    return Fail("account server address has no \"//\"");
  }
  const auto host_end = uri.find('/', slashes + 2);
  return uri.substr(0, host_end);
}

Result<std::string> DoGetRSAKey() {
  const std::string base = env::Get(env::kOauthUri);
  auto referer = RefererOf(base);
  if (!referer) {
    LOG_ERROR("get RSA key error:[{}]", referer.error().Text());
    return Fail(referer.error());
  }
  auto data = net::HTTPCall("GET", base + "/api/key", net::StrMap{{"Referer", *referer}});
  if (!data) {
    LOG_ERROR("get RSA key error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  std::string text = std::move(*data);
  // Base64 has no quote character, so erasing every quote removes the JSON string's delimiters and
  // leaves the payload whole.
  std::erase(text, '"');
  auto pem = Base64Decode(text);
  if (!pem) {
    LOG_ERROR("base64 decode RSA key error:[{}]", pem.error().Text());
    return Fail(pem.error());
  }
  return pem;
}

}  // namespace orrery::bind_core
