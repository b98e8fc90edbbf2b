/*
 * Calls the cloud server over one shared HTTP client and unwraps its reply envelope. HTTPCall
 * encodes the body, builds the URL and headers, sends the request, and then checks transport,
 * status, body read and envelope in that order; the first failure decides the error. On success
 * the caller gets the envelope's Data as JSON text, or an empty string when Data is null.
 */
#include "client/cloud_call.h"

#include "base/config.h"
#include "base/gojson.h"
#include "base/log.h"
#include "base/text.h"
#include "net/envelope.h"
#include "net/errno.h"

namespace orrery::client {
namespace {

// The path of a URL, for log lines that must not show its query.
std::string UrlPath(std::string_view url) {
  auto end = url.find_first_of("?#");
  std::string_view no_query = url.substr(0, end);
  auto scheme = no_query.find("://");
  auto slash = no_query.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return slash == std::string_view::npos ? std::string("/") : std::string(no_query.substr(slash));
}

}  // namespace

std::string TernCloudServerAPI() { return config::Get()->TernCloudServerAddr + "/api/v0"; }

net::HttpClient& Client() {
  // Never destroyed: background tasks may still be calling at process exit.
  static net::HttpClient* client = [] {
    auto* c = new net::HttpClient;
    c->SetOverallTimeout(kCallTimeout);
    return c;
  }();
  return *client;
}

Result<std::string> HTTPCall(std::string_view method, std::string_view url,
                             const std::optional<net::StrMap>& headers,
                             const std::optional<net::AnyMap>& query,
                             const std::optional<net::AnyMap>& body) {
  net::HttpRequest request;
  if (body) {
    auto encoded = net::EncodeBody(*body);
    if (!encoded) return Fail(encoded.error());
    request.body = std::move(*encoded);
  }
  auto built = net::BuildURL(method, url, query);
  if (!built) return Fail(built.error());
  request.method = std::string(method);
  request.url = std::move(*built);

  net::HeaderSet set;
  if (headers) {
    for (const auto& [k, v] : *headers) {
      set.Set(k, v);
      // A token header, in whatever letter case, is also sent as a cookie under the same name.
      if (Lower(k) == "token") set.AddCookie(k, v);
    }
  }
  request.headers = set.Items();

  auto sent = Client().Do(request);
  if (!sent) {
    LOG_ERROR("http request do error:[{}],header={}", sent.error().Text(), set.ForLog());
    return Fail(errno_::ErrNetworkFail);
  }
  net::HttpResponse& resp = *sent;
  if (resp.status != 200) {
    LOG_DEBUG("http response code:[{}],url={}", resp.status, UrlPath(request.url));
    if (resp.status == 401) return Fail(errno_::ErrLoginExpired);
    // A 404 counts as success with an empty string, the same result as a null Data below, so
    // callers cannot tell the two apart.
    if (resp.status == 404) return std::string();
    return Fail(errno_::ErrNetworkFail);
  }
  if (resp.read_error) {
    LOG_ERROR("read response body error:[{}]", resp.read_error->Text());
    return Fail(*resp.read_error);
  }
  if (log::Enabled(log::Level::kDebug))
    LOG_DEBUG("response get data:[{}]", net::BodyForLog(resp.body));
  auto env = net::DecodeResponse(resp.body, "client.ResponseSt");
  if (!env) {
    LOG_ERROR("parse response body error:[{}]", env.error().Text());
    return Fail(env.error());
  }
  if (env->Result) {
    if (env->Data.is_null()) return std::string();
    return gojson::Marshal(env->Data);
  }
  if (env->Code == 2004) return Fail(errno_::ErrRecordNotExist);
  LOG_DEBUG("parse response data error. code:[{}], msg:[{}]", env->Code, env->Message);
  // Other refusals carry only the server's message; its code goes to the log alone.
  return Fail(env->Message);
}

}  // namespace orrery::client
