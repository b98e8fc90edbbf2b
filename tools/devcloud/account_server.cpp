// The account server (ORRERYID_OAUTH_URI): sign-out of the account
// session, the auto-login key, the nickname change and the RSA key.
#include "impl.h"

namespace devcloud {

Reply Server::Impl::AccountLogout(const Request& r) {
  // Signing out without a cookie, or with a session already gone, gets the same success answer.
  if (auto sid = r.Cookie("halcyon")) sessions.erase(*sid);
  return Json(OkBody());
}

Reply Server::Impl::RegisterLoginKey(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  // The name asked for must be the session's own; otherwise the key is empty.
  if (r.Param("username") != acc->username) return Json(R"({"autoLoginKey":""})", 403);
  return Json(nlohmann::json{{"autoLoginKey", IssueSecret("alk-" + RandomHex(16))}}.dump());
}

Reply Server::Impl::SetNickname(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  auto body = r.Json();
  // value() throws on anything but an object, so is_object() has to be tested first; a missing
  // nickname becomes null and fails the string test.
  if (!body.is_object() || !body.value("nickname", nlohmann::json()).is_string()) {
    return Json(FailBody(10001, "params format error"));
  }
  const std::string nick = body["nickname"].get<std::string>();
  // size() counts bytes: ten three-byte UTF-8 characters fit, eleven do not.
  if (nick.empty() || nick.size() > 32 || nick.find_first_of("<>") != std::string::npos) {
    return Json(FailBody(10011, "nickname illegal"));
  }
  auto last = nick_changes.find(acc->username);
  // Only an accepted change starts the 24 hours; a refused one leaves the time alone.
  if (last != nick_changes.end() && Clock::now() - last->second < std::chrono::hours(24)) {
    return Json(FailBody(10021, "nickname update once for one day"));
  }
  nick_changes[acc->username] = Clock::now();
  accounts[acc->username].nickname = nick;
  return Json(OkBody());
}

// The PEM text is itself Base64-encoded, so a client decodes once before parsing it.
Reply Server::Impl::PublicKey(const Request&) { return Json(OkBody(Base64(PublicPemLocked()))); }

void Server::Impl::InstallAccountServer() {
  On(kAccount, "GET", "/oauth2/logout", &Impl::AccountLogout);
  On(kAccount, "GET", "/api/daemon/registerloginkey", &Impl::RegisterLoginKey);
  On(kAccount, "POST", "/api/daemon/userinfo", &Impl::SetNickname);
  On(kAccount, "GET", "/api/key", &Impl::PublicKey);
}

}  // namespace devcloud
