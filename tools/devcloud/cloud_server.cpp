// The cloud server (terncloud.Server): the cloud sign-in, renewal and
// sign-out, the nexus access token, the caller whitelist, and for the
// settings synchronisation the storage backend of the account and the
// signing service of the UpYun and UCloud stores.
#include "impl.h"

namespace devcloud {
namespace {

// The error member the storage endpoints answer with.
nlohmann::json StorageError(std::int64_t code, const std::string& msg) {
  // The error is nested in a member of its own, unlike the flat result, code and msg of FailBody:
  // {"error":{"code":10001,"msg":"no machine id"}}.
  return {{"error", {{"code", code}, {"msg", msg}}}};
}

}  // namespace

// Turns a login code into a session. The code is sought among the issued one-time codes first,
// then among the fixed codes of the accounts; if neither has it, no account is found and the
// answer is 10006. Like the other handlers here it uses the shared tables without locking, so mu
// must be held while it runs.
Reply Server::Impl::CloudLogin(const Request& r) {
  auto body = r.Json();
  // value throws on JSON that is not an object, hence the is_object test first. A code that is
  // missing or not a string counts as empty.
  const std::string code = body.is_object() && body.value("code", nlohmann::json()).is_string()
                               ? body["code"].get<std::string>()
                               : std::string();
  std::string username;
  // A one-time code is erased on use, even if its account turns out to be unknown.
  if (auto it = codes.find(code); !code.empty() && it != codes.end()) {
    username = it->second;
    codes.erase(it);
  } else if (!code.empty()) {
    // Fixed codes are not used up. An empty code must not get here, as it would match an account
    // whose own code is empty.
    for (const auto& [name, a] : accounts) {
      if (a.code == code) username = name;
    }
  }
  auto a = accounts.find(username);
  if (a == accounts.end()) return Json(FailBody(10006, "code check error"));
  auto [token, sid] = NewSession(username);
  if (!r.Header("X-Machine-ID").empty()) online_machines.insert(r.Header("X-Machine-ID"));
  const Account& acc = a->second;
  nlohmann::json data = {{"nexusid", acc.nexusid},
                         {"openid", acc.openid},
                         {"uid", std::to_string(acc.uid)},
                         {"token", token},
                         {"username", acc.username},
                         {"nickname", acc.nickname},
                         {"region", acc.region},
                         {"profile_image", acc.profile_image},
                         {"machine_id", r.Header("X-Machine-ID")},
                         {"email", acc.email},
                         {"phone", acc.phone},
                         {"wechat_nickname", acc.wechat_nickname},
                         {"expiry", Rfc3339(tokens[token].expiry)},
                         {"file_size_max", options.file_size_max},
                         {"refresh_cycle", options.refresh_cycle},
                         {"session_id", sid}};
  return Json(OkBody(data));
}

// Swaps the caller's token for a new one that lasts a full token_ttl from now. Only the token
// table changes; the session is left as it is.
Reply Server::Impl::RefreshToken(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Unauthorized();
  std::string old = r.Header("token").empty() ? r.Cookie("token").value_or("") : r.Header("token");
  tokens.erase(old);
  std::string token = IssueSecret(RandomHex(16));
  tokens[token] = {acc->username, Clock::now() + options.token_ttl};
  nlohmann::json info = {{"UID", acc->uid},
                         {"UserName", acc->username},
                         {"NickName", acc->nickname},
                         {"ProfileImage", acc->profile_image},
                         {"Region", acc->region},
                         {"Email", acc->email},
                         {"Phone", acc->phone},
                         {"WechatName", acc->wechat_nickname},
                         {"TimeOut", 0}};
  nlohmann::json data = {{"token", token},
                         {"expiry", Rfc3339(tokens[token].expiry)},
                         {"file_size_max", options.file_size_max},
                         {"refresh_cycle", options.refresh_cycle},
                         {"info", info}};
  return Json(OkBody(data));
}

Reply Server::Impl::CloudLogout(const Request& r) {
  if (!AccountByToken(r)) return Unauthorized();
  tokens.erase(r.Header("token").empty() ? r.Cookie("token").value_or("") : r.Header("token"));
  return Json(OkBody());
}

Reply Server::Impl::NexusAccessToken(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Unauthorized();
  std::string token = r.Cookie("token").value_or(r.Header("token"));
  // The caller shows that it knows access_token_key by sending the MD5 of that key with its token
  // appended: Md5Hex("kt") for key "k" and token "t". A missing param reads as empty and fails.
  if (r.Param("key") != Md5Hex(options.access_token_key + token))
    return Json(FailBody(10000, "param invalid"));
  return Json(OkBody({{"access_token", IssueAccessTokenLocked(acc->username)}}));
}

Reply Server::Impl::AccessList(const Request& r) {
  if (!AccountByToken(r)) return Unauthorized();
  // empty is true for null, [] and {} alike, so a list without entries is answered as a failure
  // and not as an empty success.
  if (whitelist.empty()) return Json(FailBody(2004, "record not exist"));
  return Json(OkBody(whitelist));
}

// ---- storage of the settings synchronisation ----

// The backend of the signed-in account. The minio answer names a bucket
// of its own: the S3 bucket to open is the one in the credentials.
Reply Server::Impl::StorageBackend(const Request& r) {
  auto acc = AccountByToken(r);
  if (!acc) return Json(StorageError(10004, "not login or login expired").dump(), 401);
  const std::string prefix = Server::PathPrefix(*acc);
  nlohmann::json answer = {{"service", acc->storage}, {"bucket", ""}, {"pathPrefix", prefix}};
  if (acc->storage == "minio") {
    answer["bucket"] = "backend-bucket-unused";
  } else if (acc->storage == "upyun") {
    answer["bucket"] = options.upyun_bucket;
  } else if (acc->storage == "ucloud") {
    answer["bucket"] = options.ucloud_bucket;
  } else if (acc->storage == "error") {
    // The error member sits beside a normal looking minio answer with the same status as a
    // success, so a client has to look for the member.
    answer["service"] = "minio";
    answer["error"] = {{"code", 7001}, {"msg", "storage not opened for this account"}};
  }
  return Json(answer.dump());
}

// Serves both signature endpoints, which differ in cloud alone. The first failed check answers:
// sign-in with 401, then machine id and parameters with 400.
Reply Server::Impl::SignStorageRequest(const Request& r, const std::string& cloud) {
  if (!AccountByToken(r))
    return Json(StorageError(10004, "not login or login expired").dump(), 401);
  if (r.Header("X-Machine-ID").empty())
    return Json(StorageError(10001, "no machine id").dump(), 400);
  auto body = r.Json();
  bool complete = true;
  // All five have to pass TextMember, even those the chosen cloud does not sign: UpYun leaves out
  // contentType and listPrefix.
  for (const char* key : {"method", "path", "contentType", "contentMd5", "listPrefix"}) {
    complete = complete && TextMember(body, key);
  }
  if (!complete) return Json(StorageError(10001, "params format error").dump(), 400);
  // The date is part of the signed text, so it is made once and returned with auth. A client that
  // sends another date has a signature that does not match.
  const std::string date = HttpDate(Clock::now());
  return Json(
      nlohmann::json{{"auth", StorageSignatureLocked(cloud, body, date)}, {"date", date}}.dump());
}

Reply Server::Impl::UpyunSignature(const Request& r) { return SignStorageRequest(r, kUpyun); }

Reply Server::Impl::UcloudSignature(const Request& r) { return SignStorageRequest(r, kUcloud); }

void Server::Impl::InstallCloudServer() {
  On(kCloud, "POST", "/api/v0/login", &Impl::CloudLogin);
  On(kCloud, "GET", "/api/v0/refresh", &Impl::RefreshToken);
  On(kCloud, "GET", "/api/v0/logout", &Impl::CloudLogout);
  On(kCloud, "GET", "/api/v0/nexusAccessToken", &Impl::NexusAccessToken);
  On(kCloud, "GET", "/api/v0/access/list", &Impl::AccessList);
  On(kCloud, "GET", "/api/v1/backend", &Impl::StorageBackend);
  On(kCloud, "POST", "/api/v1/upyun/signature", &Impl::UpyunSignature);
  On(kCloud, "POST", "/api/v1/ucloud/signature", &Impl::UcloudSignature);
}

// Builds the authorization text for one storage request; mu must be held. Members missing from req
// count as empty, and any cloud but "upyun" is signed the UCloud way.
std::string Server::Impl::StorageSignatureLocked(const std::string& cloud,
                                                 const nlohmann::json& req,
                                                 const std::string& date) const {
  auto member = [&](const char* key) { return TextMember(req, key).value_or(""); };
  if (cloud == "upyun") {
    // A PUT of /b/f at date D signs "PUT&/b/f&D"; the MD5 follows only if there is one. The HMAC
    // key is the MD5 hex of the password, not the password itself.
    std::string text = member("method") + "&" + member("path") + "&" + date;
    if (!member("contentMd5").empty()) text += "&" + member("contentMd5");
    return "UPYUN " + options.upyun_operator + ":" +
           Base64(HmacSha1(Md5Hex(options.upyun_password), text));
  }
  // A listing signs its prefix as a query: path "/b/" with listPrefix "prefix=a" gives
  // "/b/?prefix=a".
  std::string resource = member("path");
  if (!member("listPrefix").empty()) resource += "?" + member("listPrefix");
  // Empty members keep their newline here, so a GET without MD5 and content type has three
  // newlines between the method and the date.
  const std::string text = member("method") + "\n" + member("contentMd5") + "\n" +
                           member("contentType") + "\n" + date + "\n" + resource;
  return "UCloud " + options.ucloud_public_key + ":" +
         Base64(HmacSha1(options.ucloud_private_key, text));
}

}  // namespace devcloud
