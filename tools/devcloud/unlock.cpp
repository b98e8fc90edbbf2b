// The open-API server: /unlock/v1 answers a machine's hardware record with
// the signed authorisation for that machine, for access tokens the cloud
// server issued (nexusAccessToken) only.
#include "impl.h"
#include "unlock_sign.h"

namespace devcloud {

Reply Server::Impl::Unlock(const Request& r) {
  if (!access_tokens.contains(r.Header("Access-Token")))
    return Json(R"({"code":403,"msg":"invalid access token"})", 403);
  auto hw = r.Json();
  if (!hw.is_object() || !hw.value("id", nlohmann::json()).is_string() ||
      hw["id"].get<std::string>().empty()) {
    return Json(R"({"code":400,"msg":"no hardware record"})", 400);
  }
  return Reply{
      200, UnlockAuthorisation(hw["id"].get<std::string>()), "application/octet-stream", {}};
}

void Server::Impl::InstallUnlock() { On(kOpenApi, "POST", "/unlock/v1", &Impl::Unlock); }

}  // namespace devcloud
