/*
 * Fetches two derived tokens over HTTP and reduces each JSON answer to one string or an error. The
 * access token comes from the cloud server through net::HTTPCall, and its failures are folded into
 * one error code; the login key comes through the account client, and its errors are passed on as
 * they are. Neither function keeps state between calls.
 */
#include "cloud/nexus_token.h"

#include "base/config.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/log.h"
#include "base/mask.h"
#include "net/envelope.h"
#include "net/errno.h"
#include "net/http_call.h"

namespace orrery::cloud {

Result<std::string> GetNexusAccessToken(const std::string& token) {
  auto conf = config::Get();
  // The order counts: the configured key first, then the token. Swapped, the digest would differ.
  const std::string key = MD5Hex(conf->AccessTokenKey + token);
  auto data = net::HTTPCall("GET", conf->TernCloudServerAddr + "/api/v0/nexusAccessToken",
                            net::StrMap{{"Referer", conf->TernCloudServerAddr}},
                            net::AnyMap{{"key", key}}, std::nullopt, net::StrMap{{"token", token}});
  Result<std::string> out = data ? Result<std::string>() : Fail(data.error());
  if (data) {
    auto doc = net::DecodeJSON(*data);
    const nlohmann::json* member = doc && doc->is_object() && doc->contains("access_token")
                                       ? &(*doc)["access_token"]
                                       : nullptr;
    // member points into doc, so it must be used while doc is in scope. A value that is not a
    // string is treated like a missing one.
    if (member && member->is_string()) {
      out = member->get<std::string>();
    } else {
      out = Fail(doc ? Error("access token answer has no access_token") : doc.error());
    }
  }
  if (!out) {
    // The cause is only in this log line; the caller gets ErrNetworkFail for a refused request and
    // an unusable answer alike.
    LOG_ERROR("get nexus access token error:[{}]", out.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return out;
}

Result<std::string> GetNexusLoginToken(const std::string& username, const std::string& session_id) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = env::Get(env::kOauthUri) +
            "/api/daemon/registerloginkey?username=" + net::QueryEscape(username);
  req.headers = {{"Content-Type", "application/json"}, {"X-Orreryid-Sessionid", session_id}};
  req.body_for_any_status = true;
  auto resp = net::AccountClient().Do(req);
  if (!resp) {
    LOG_ERROR("registerloginkey request error:[{}]", resp.error().Text());
    return Fail(resp.error());
  }
  // The answer had begun but its body broke off, so what arrived is not decoded.
  if (resp->read_error) {
    LOG_ERROR("registerloginkey read error:[{}]", resp->read_error->Text());
    return Fail(*resp->read_error);
  }
  LOG_DEBUG("registerloginkey body:[{}]", MaskBody(resp->body));
  auto doc = net::DecodeJSON(resp->body);
  if (!doc) {
    LOG_ERROR("registerloginkey unmarshal error:[{}]", doc.error().Text());
    return Fail(doc.error());
  }
  std::string key;
  if (doc->is_object()) {
    if (auto it = doc->find("autoLoginKey"); it != doc->end()) {
      // Null counts as absent and leaves the key empty, with success; a number or an object is an
      // error.
      if (!it->is_string() && !it->is_null()) {
        Error e("json: cannot unmarshal into Go struct field .autoLoginKey of type string");
        LOG_ERROR("registerloginkey unmarshal error:[{}]", e.Text());
        return Fail(e);
      }
      if (it->is_string()) key = it->get<std::string>();
    }
  } else if (!doc->is_null()) {
    Error e("json: cannot unmarshal registerloginkey answer into Go value of type struct");
    LOG_ERROR("registerloginkey unmarshal error:[{}]", e.Text());
    return Fail(e);
  }
  return key;
}

}  // namespace orrery::cloud
