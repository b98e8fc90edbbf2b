// The account server's management and local-binding endpoints: password
// check and change, verification codes, phone and e-mail, outside
// platforms, devices, meta information (/api/daemon/...), and the binding
// of local users (/api/localbind/user/...).
//
// Every encrypted field is decrypted with the private half of the key that
// /api/key serves; a field that does not decrypt (another key, other
// padding, not Base64) refuses the request with code 10001, so a client
// that encrypts wrongly fails visibly.
#include <openssl/rsa.h>

#include <algorithm>

#include "impl.h"

namespace devcloud {
namespace {

// Wrong passwords in a row that CheckPassword() counts for an account before it stops comparing.
constexpr int kPasswordTries = 5;
// The least time between two codes to the same target; SendCode() also reports it to the client as
// "cd".
constexpr std::chrono::seconds kCodeInterval{60};

// A refusal still travels as HTTP 200: the client tells it from success by result and code in the
// body. A null data leaves the member out altogether.
Reply Fail(std::int64_t code, const std::string& msg, const nlohmann::json& data = nullptr) {
  nlohmann::json j = {{"result", false}, {"code", code}, {"msg", msg}};
  if (!data.is_null()) j["data"] = data;
  return Reply{200, j.dump(), "application/json", {}};
}

Reply Ok(const nlohmann::json& data = nullptr) {
  return Reply{200, OkBody(data), "application/json", {}};
}

Reply BadField(const char* field) {
  return Fail(10001, std::string("params format error: ") + field);
}

// Deliberately loose: one '@' anywhere is enough. UpdatePhoneEmail() uses the same test to choose
// which of the two account fields it writes.
bool IsEmail(const std::string& s) { return s.find('@') != std::string::npos; }

// Exactly eleven ASCII digits, so a number with a plus sign, spaces or a country prefix is not
// accepted.
bool IsPhone(const std::string& s) {
  return s.size() == 11 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "138****0000", "a***@example.com": what the meta information shows.
std::string MaskPhone(const std::string& p) {
  // Three leading and four trailing characters need at least seven; a shorter value, the empty one
  // of an account without a phone included, is returned as it stands.
  if (p.size() < 7) return p;
  return p.substr(0, 3) + "****" + p.substr(p.size() - 4);
}

std::string MaskEmail(const std::string& e) {
  // Three stars stand for the rest of the local part whatever its length. With no '@', or nothing
  // in front of it, there is no first character to keep and the text is returned unchanged.
  auto at = e.find('@');
  if (at == std::string::npos || at == 0) return e;
  return e.substr(0, 1) + "***" + e.substr(at);
}

}  // namespace

// Undoes one RSA encryption with PKCS#1 v1.5 padding. A missing key, bad Base64 and a failed
// decryption all end in nullopt, so callers need a single test.
std::optional<std::string> RsaDecrypt(EVP_PKEY* key, std::string_view base64) {
  auto cipher = Unbase64(base64);
  if (!key || !cipher) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::nullopt;
  }
  // OpenSSL from 3.2 answers a bad padding with random bytes instead of an
  // error unless told otherwise; older versions do not know the setting.
  (void)EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
  std::size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(cipher->data());
  // The first call has no output buffer and only yields an upper bound for the size; the second
  // writes the real length to n, hence the resize below. With a 2048-bit key n is 256 at first,
  // and a 12-byte plaintext leaves it at 12.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, cipher->size()) <= 0) return std::nullopt;
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                       cipher->size()) <= 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

std::optional<std::string> Server::Impl::DecryptLocked(std::string_view base64) {
  // Called for its effect, since the PEM text it returns is dropped; it has to come before rsa_key
  // is read.
  PublicPemLocked();
  return RsaDecrypt(rsa_key.get(), base64);
}

// ---- password ----

Reply Server::Impl::CheckPassword(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  auto password = TextMember(r.Json(), "password");
  if (!password) return BadField("password");
  // A reference into the map, so the changes below persist; an account seen for the first time
  // starts at 0. The count belongs to the user name, so all sessions of an account share it.
  int& failures = password_failures[acc->username];
  // This test precedes the comparison, so after five failures the right password is refused too.
  if (failures >= kPasswordTries) return Fail(10016, "password error", {{"remain", 0}});
  if (*password != acc->password) {
    ++failures;
    // The first wrong password answers remain 4, the fifth remain 0.
    return Fail(10016, "password error", {{"remain", kPasswordTries - failures}});
  }
  failures = 0;
  // The token stands for the checked password in UpdatePhoneEmail(), which accepts it only from
  // the same account and uses it up on success.
  std::string token = IssueSecret("pt-" + RandomHex(16));
  password_tokens[token] = acc->username;
  return Ok({{"password_token", token}});
}

// Only an account without a password may set one this way.
Reply Server::Impl::SetPassword(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  auto password = TextMember(r.Json(), "password");
  if (!password || password->empty()) return BadField("password");
  if (!acc->password.empty()) return Fail(10003, "password already set");
  accounts[acc->username].password = IssueSecret(*password);
  return Ok();
}

Reply Server::Impl::ResetPassword(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  auto body = r.Json();
  auto old_password = TextMember(body, "old_password");
  auto password = TextMember(body, "password");
  if (!old_password) return BadField("old_password");
  if (!password || password->empty()) return BadField("password");
  // old_password may be empty, unlike the new one: it then matches an account that has no password
  // yet.
  if (*old_password != acc->password) return Fail(10016, "password error", {{"remain", 0}});
  accounts[acc->username].password = IssueSecret(*password);
  return Ok();
}

// ---- phone and e-mail ----

Reply Server::Impl::SendCode(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  auto target = TextMember(r.Json(), "phone_or_email");
  if (!target || !(IsEmail(*target) || IsPhone(*target))) return BadField("phone_or_email");
  // The interval is counted per target and not per account, so a second account asking for the
  // same number within it is refused as well.
  auto last = sent_codes.find(*target);
  if (last != sent_codes.end() && Clock::now() - last->second.sent < kCodeInterval)
    return Fail(10007, "send captcha too fast");
  // Eight hex digits rather than six decimal ones: the secret scan looks
  // for every issued code in the logs, where six digits turn up by chance.
  const std::string code = IssueSecret(RandomHex(4));
  // A newer code replaces the older one for this target. The user name is kept because
  // UpdatePhoneEmail() takes a code only from the account that asked for it.
  sent_codes[*target] = {code, acc->username, Clock::now()};
  return Ok({{"cd", kCodeInterval.count()}});
}

// A phone number or address that another account holds is taken over only
// with the bind key the refusal handed out.
Reply Server::Impl::UpdatePhoneEmail(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  auto body = r.Json();
  auto target = TextMember(body, "phone_or_email");
  auto code = TextMember(body, "code");
  auto token = TextMember(body, "password_token");
  auto bind_key = TextMember(body, "bind_key");
  // bind_key must be present but may be empty, which is what a client sends before it has been
  // given one.
  if (!target || !code || !token || !bind_key) return BadField("body");
  // Token and code are checked before any other account is looked at, so the refusal that names
  // the holder's nickname goes only to someone who has passed both. A refusal uses up neither,
  // which lets the client repeat the request with the bind key added.
  auto t = password_tokens.find(*token);
  if (t == password_tokens.end() || t->second != acc->username)
    return Fail(10000, "password token invalid");
  auto sent = sent_codes.find(*target);
  if (sent == sent_codes.end() || sent->second.code != *code ||
      sent->second.username != acc->username) {
    return Fail(10006, "code check error");
  }
  const bool email = IsEmail(*target);
  for (auto& [name, other] : accounts) {
    // The caller's own account is skipped, so confirming a number or address it already has
    // succeeds without a bind key.
    if (name == acc->username || (email ? other.email : other.phone) != *target) continue;
    auto key = bind_keys.find(*target);
    if (bind_key->empty() || key == bind_keys.end() || key->second != *bind_key) {
      // Each such refusal replaces the earlier key for this target, so only the latest one works.
      // A first request with an empty bind_key gets code 10022 and a fresh key; the same request
      // with that key passes the test above and clears the field of the former holder.
      std::string fresh = IssueSecret("bk-" + RandomHex(8));
      bind_keys[*target] = fresh;
      return Fail(10022, "phone or email exist",
                  {{"bind_key", fresh}, {"nickname", other.nickname}});
    }
    (email ? other.email : other.phone).clear();
  }
  // Bind key, code and password token are used up together, and only once nothing can refuse the
  // request any more. The iterators sent and t are still valid here because nothing was erased
  // from their maps before.
  bind_keys.erase(*target);
  sent_codes.erase(sent);
  password_tokens.erase(t);
  (email ? accounts[acc->username].email : accounts[acc->username].phone) = *target;
  return Ok({{"phone_or_email", *target}, {"type", email ? "email" : "phone"}});
}

// ---- outside platforms ----

Reply Server::Impl::UnbindPlatform(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  // The platform is the last segment of the path, the part that the route's trailing * stands for.
  const std::string platform = r.path.substr(r.path.rfind('/') + 1);
  if (platform != "wechat") return Fail(10001, "params format error");
  accounts[acc->username].wechat_nickname.clear();
  return Ok();
}

// ---- devices and meta information ----

Reply Server::Impl::DeviceList(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  long index = 0, size = 0;
  try {
    // stol() throws on text without a number and on one out of range; both end in the same format
    // error.
    index = std::stol(r.Param("page_index"));
    size = std::stol(r.Param("page_size"));
  } catch (const std::exception&) {
    return Fail(10001, "params format error");
  }
  if (index < 1 || size < 1 || size > 100) return Fail(10001, "params format error");
  const auto& all = devices[acc->username];
  nlohmann::json list = nlohmann::json::array();
  // Pages count from 1. With 13 devices, page_index 2 and page_size 10 start at i = 10 and stop
  // after 12; a page past the end gives an empty list, still with the total.
  for (long i = (index - 1) * size; i < index * size && i < static_cast<long>(all.size()); ++i)
    list.push_back(all[static_cast<std::size_t>(i)]);
  return Ok({{"list", list},
             {"page", {{"page_index", index}, {"page_size", size}, {"total", all.size()}}}});
}

Reply Server::Impl::RemoveDevice(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  auto id = TextMember(r.Json(), "id");
  if (!id) return BadField("id");
  auto& list = devices[acc->username];
  // Only the caller's own list is searched, so the id of another user's device answers like an
  // unknown one.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const nlohmann::json& d) { return d.value("id", "") == *id; });
  if (it == list.end()) return Fail(2004, "record not exist");
  list.erase(it);
  return Ok();
}

Reply Server::Impl::MetaInfo(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  // Phone and e-mail go out both in full and masked. passwordEmpty tells the client which call
  // applies: SetPassword() refuses an account that has a password.
  return Ok({{"region", acc->region},
             {"username", acc->username},
             {"nickname", acc->nickname},
             {"phoneNumber", acc->phone},
             {"email", acc->email},
             {"profileImage", acc->profile_image},
             {"passwordEmpty", acc->password.empty()},
             {"encryptPhoneNumber", MaskPhone(acc->phone)},
             {"encryptEmail", MaskEmail(acc->email)}});
}

// ---- local users ----

std::optional<Reply> Server::Impl::LocalUserPair(const nlohmann::json& body, std::string& nimoid,
                                                 std::string& uuid) {
  // Returns the refusal to send, or nullopt once both outputs are filled; on a refusal they stay
  // untouched. A missing member is treated as empty text and refused under its own name.
  auto n = DecryptLocked(TextMember(body, "NIMOID").value_or(""));
  if (!n || n->empty()) return BadField("NIMOID");
  auto u = DecryptLocked(TextMember(body, "UUID").value_or(""));
  if (!u || u->empty()) return BadField("UUID");
  // Only identifiers entered in nimoids are known; ControlAccount() adds them on request.
  if (!nimoids.contains(*n)) return Fail(10005, "nimoid error");
  nimoid = *n;
  uuid = *u;
  return std::nullopt;
}

std::map<std::string, LocalBinding>::iterator Server::Impl::FindBinding(const std::string& nimoid,
                                                                        const std::string& uuid) {
  // The map is keyed by UBID, so looking up a pair means a scan over all bindings; end() means the
  // pair is not bound.
  return std::find_if(bindings.begin(), bindings.end(), [&](const auto& b) {
    return b.second.nimoid == nimoid && b.second.uuid == uuid;
  });
}

Reply Server::Impl::BindLocalUser(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  auto body = r.Json();
  std::string nimoid, uuid;
  if (auto refused = LocalUserPair(body, nimoid, uuid)) return *refused;
  auto name = TextMember(body, "Name");
  if (!name || name->empty()) return BadField("Name");
  // Binding a pair again is harmless for its owner: the existing UBID comes back and the stored
  // name stays. This keeps a pair from getting a second binding here.
  if (auto b = FindBinding(nimoid, uuid); b != bindings.end()) {
    if (b->second.username != acc->username) return Fail(10008, "bound to another account");
    return Ok({{"UBID", b->first}});
  }
  std::string ubid = "ubid-" + RandomHex(12);
  bindings[ubid] = {acc->username, nimoid, uuid, *name};
  return Ok({{"UBID", ubid}});
}

Reply Server::Impl::UnbindLocalUser(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  // The UBID comes back encrypted, although BindLocalUser() hands it out in plain form.
  auto ubid = DecryptLocked(TextMember(r.Json(), "UBID").value_or(""));
  if (!ubid) return BadField("UBID");
  auto b = bindings.find(*ubid);
  // Another account's binding gets the same answer as one that does not exist, so the reply does
  // not reveal it.
  if (b == bindings.end() || b->second.username != acc->username)
    return Fail(2004, "record not exist");
  bindings.erase(b);
  return Ok();
}

Reply Server::Impl::CheckLocalUser(const Request& r) {
  auto acc = AccountBySession(r);
  if (!acc) return Unauthorized();
  std::string nimoid, uuid;
  if (auto refused = LocalUserPair(r.Json(), nimoid, uuid)) return *refused;
  auto b = FindBinding(nimoid, uuid);
  const bool bound = b != bindings.end();
  const bool mine = bound && b->second.username == acc->username;
  // flag says that anyone holds the pair, is_bind_nexusid that the caller does. A pair bound to
  // another account answers flag true, is_bind_nexusid false and an empty UBID.
  return Ok({{"UBID", mine ? b->first : ""}, {"flag", bound}, {"is_bind_nexusid", mine}});
}

// The helper's check without an account session (greeter, lock screen),
// /api/localbind/user/bindcheck, is in helper_routes.cpp.
void Server::Impl::InstallAccountManagement() {
  On(kAccount, "POST", "/api/daemon/checkpwd", &Impl::CheckPassword);
  On(kAccount, "POST", "/api/daemon/setpassword", &Impl::SetPassword);
  On(kAccount, "POST", "/api/daemon/resetpassword", &Impl::ResetPassword);
  On(kAccount, "POST", "/api/daemon/sendcode", &Impl::SendCode);
  On(kAccount, "POST", "/api/daemon/updatephoneemail", &Impl::UpdatePhoneEmail);
  On(kAccount, "POST", "/api//daemon/unbindplatform/*", &Impl::UnbindPlatform);
  On(kAccount, "GET", "/api/daemon/devicelist", &Impl::DeviceList);
  On(kAccount, "POST", "/api/daemon/removedevice", &Impl::RemoveDevice);
  On(kAccount, "GET", "/api/daemon/meteinfo", &Impl::MetaInfo);
  On(kAccount, "POST", "/api/localbind/user/bind", &Impl::BindLocalUser);
  On(kAccount, "POST", "/api/localbind/user/unbind", &Impl::UnbindLocalUser);
  On(kAccount, "POST", "/api/localbind/user/bindcheckuser", &Impl::CheckLocalUser);
}

// Returns true when the request was one of the control calls below and res holds the answer, and
// false when it was not, with res untouched.
bool Server::Impl::ControlAccount(const httplib::Request& hr, const nlohmann::json& body,
                                  httplib::Response& res) {
  if (hr.path == "/_devcloud/nimoid" && hr.method == "POST" && body.is_object()) {
    // emplace() leaves an identifier that is already present, and its value, as they are.
    nimoids.emplace(body.value("nimoid", std::string()), std::string());
  } else if (hr.path == "/_devcloud/device" && hr.method == "POST" && body.is_object() &&
             body.contains("device")) {
    devices[body.value("username", std::string())].push_back(body["device"]);
  } else if (hr.path == "/_devcloud/sent-code" && hr.method == "GET") {
    auto it = sent_codes.find(hr.has_param("target") ? hr.get_param_value("target") : "");
    if (it == sent_codes.end()) {
      // An unknown target is still a handled request, hence true together with the 404.
      res.status = 404;
      return true;
    }
    res.set_content(nlohmann::json{{"code", it->second.code}}.dump(), "application/json");
    return true;
  } else {
    return false;
  }
  // Shared by the two POST branches, which have nothing to report.
  res.set_content("{}", "application/json");
  return true;
}

}  // namespace devcloud
