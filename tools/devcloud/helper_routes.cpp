// The account server's local-binding endpoints (see helper_routes.h).
#include "helper_routes.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "impl.h"

namespace devcloud {
namespace {

// Lowercase only: an identifier with "A" to "F" is refused, so one machine cannot register under
// two spellings that hash to different NIMOIDs.
bool IsMachineID(std::string_view id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The machine identifier in a registration text; empty for any other form.
std::string RegisteredMachine(std::string_view plain) {
  // The size test comes first, so the fixed indexes below stay in range: 16 + 1 + 4 + 1 + 64 = 86
  // puts the separators at 16 and 21 and the identifier at 22.
  if (plain.size() != 86 || plain[16] != '@' || plain[21] != '@') return {};
  // The UUID is raw bytes, not text: a byte 6 of 0x4F gives version 4, and a byte 8 from 0x80 to
  // 0xBF gives variant 2. The cast keeps bytes above 0x7F from shifting as negative numbers.
  const auto version = static_cast<unsigned char>(plain[6]) >> 4;
  const auto variant = static_cast<unsigned char>(plain[8]) >> 6;
  if (version != 4 || variant != 2) return {};
  std::string_view id = plain.substr(22);
  return IsMachineID(id) ? std::string(id) : std::string();
}

Reply Refused() {
  return Reply{200, FailBody(10001, "params format error"), "application/json", {}};
}

}  // namespace

// The same machine gets the same NIMOID on every registration, so registering again just rewrites
// its entry in nimoids.
std::string NIMOIDFor(std::string_view machine_id) {
  return "nimo-" + Sha256Hex(machine_id).substr(0, 24);
}

std::string LocalBindUBID(std::string_view nimoid, std::string_view uuid) {
  // The separator keeps pairs apart that would otherwise join to the same text: "ab" and "c" hash
  // as "ab/c", "a" and "bc" as "a/bc".
  return "ubid-" + Sha256Hex(std::string(nimoid) + "/" + std::string(uuid)).substr(0, 16);
}

std::string DecryptField(const std::string& private_pem, std::string_view base64) {
  // The BIO reads private_pem in place without copying it, so the string must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &EVP_PKEY_free);
  return RsaDecrypt(key.get(), base64).value_or("");
}

bool Server::Impl::DecryptMembers(const nlohmann::json& body,
                                  std::initializer_list<const char*> names,
                                  std::vector<std::string>& out) {
  // Called for its side effect: it creates the key pair if none exists yet.
  PublicPemLocked();
  for (const char* name : names) {
    auto cipher = TextMember(body, name);
    if (!cipher) return false;
    auto plain = DecryptLocked(*cipher);
    if (!plain || plain->empty()) return false;
    // Values land in the order of names, which is what the callers' f[0], f[1] and f[2] rely on.
    // After a failure out may hold the earlier members.
    out.push_back(std::move(*plain));
  }
  return true;
}

Reply Server::Impl::RegisterNIMOID(const Request& r) {
  auto body = r.Json();
  PublicPemLocked();
  // is_object() must be tested first, since value() throws on any other JSON type.
  if (!body.is_object() || !body.value("MachineID", nlohmann::json()).is_string() ||
      body.value("SerialNumber", std::string()).empty() ||
      body.value("Name", std::string()).empty()) {
    return Refused();
  }
  const std::string machine =
      RegisteredMachine(DecryptLocked(body["MachineID"].get<std::string>()).value_or(""));
  if (machine.empty()) return Refused();
  const std::string id = NIMOIDFor(machine);
  nimoids[id] = machine;
  return Json(OkBody({{"NIMOID", id}}));
}

Reply Server::Impl::CheckNIMOID(const Request& r) {
  std::vector<std::string> f;
  // The query parameter is wrapped in an object so that it passes the same checks as a body
  // member.
  if (!DecryptMembers(nlohmann::json{{"NIMOID", r.Param("NIMOID")}}, {"NIMOID"}, f))
    return Refused();
  return Json(OkBody({{"Flag", nimoids.contains(f[0])}}));
}

Reply Server::Impl::CheckBinding(const Request& r) {
  std::vector<std::string> f;
  if (!DecryptMembers(r.Json(), {"NIMOID", "UUID"}, f)) return Refused();
  if (!nimoids.contains(f[0])) return Json(FailBody(10005, "nimoid not registered"));
  // The UBID is computed, not looked up in bindings, so any UUID on a registered device gets one.
  return Json(OkBody({{"UBID", LocalBindUBID(f[0], f[1])}}));
}

Reply Server::Impl::SendResetCaptcha(const Request& r) {
  std::vector<std::string> f;
  if (!DecryptMembers(r.Json(), {"UBID", "Account"}, f)) return Refused();
  // Sending again for the same pair overwrites the entry, which also renews a code already used
  // up.
  reset_codes[{f[0], f[1]}] = kResetCaptchaCode;
  return Json(OkBody({{"Cd", kResetCaptchaCd}}));
}

Reply Server::Impl::CheckResetCaptcha(const Request& r) {
  std::vector<std::string> f;
  if (!DecryptMembers(r.Json(), {"UBID", "Account", "Code"}, f)) return Refused();
  auto it = reset_codes.find({f[0], f[1]});
  const bool passed = it != reset_codes.end() && it->second == f[2];
  // A wrong code leaves the entry in place for another try; after a match, the same code answers
  // Flag false.
  if (passed) reset_codes.erase(it);
  return Json(OkBody({{"Flag", passed}}));
}

void Server::Impl::InstallHelperRoutes() {
  On(kAccount, "POST", "/api/localbind/nimoid", &Impl::RegisterNIMOID);
  On(kAccount, "GET", "/api/localbind/nimoid", &Impl::CheckNIMOID);
  On(kAccount, "POST", "/api/localbind/user/bindcheck", &Impl::CheckBinding);
  On(kAccount, "POST", "/api/localbind/send/captcha", &Impl::SendResetCaptcha);
  On(kAccount, "POST", "/api/localbind/valid", &Impl::CheckResetCaptcha);
}

}  // namespace devcloud
