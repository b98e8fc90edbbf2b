// The account server's local-binding endpoints (see helper_routes.h).
#include "helper_routes.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "impl.h"

namespace devcloud {
namespace {

std::string Sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

bool IsMachineID(std::string_view id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The machine identifier in a registration text; empty for any other form.
std::string RegisteredMachine(std::string_view plain) {
  if (plain.size() != 86 || plain[16] != '@' || plain[21] != '@') return {};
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

std::string NIMOIDFor(std::string_view machine_id) {
  return "nimo-" + Sha256Hex(machine_id).substr(0, 24);
}

std::string LocalBindUBID(std::string_view nimoid, std::string_view uuid) {
  return "ubid-" + Sha256Hex(std::string(nimoid) + "/" + std::string(uuid)).substr(0, 16);
}

std::string DecryptField(const std::string& private_pem, std::string_view base64) {
  const std::string cipher = Unbase64(base64);
  if (cipher.empty()) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      &EVP_PKEY_free);
  if (!key) return {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, cipher.size()) != 1) {
    return {};
  }
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       cipher.size()) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

void Server::Impl::InstallHelperRoutes() {
  // Each encrypted member of the request body, decrypted; false when one is
  // missing, not text or does not decrypt to a non-empty text.
  auto decrypt = [this](const nlohmann::json& body, std::initializer_list<const char*> names,
                        std::vector<std::string>& out) {
    PublicPemLocked();
    for (const char* name : names) {
      auto it = body.is_object() ? body.find(name) : body.end();
      if (it == body.end() || !it->is_string()) return false;
      std::string plain = DecryptField(private_pem, it->get<std::string>());
      if (plain.empty()) return false;
      out.push_back(std::move(plain));
    }
    return true;
  };

  On(kAccount, "POST", "/api/localbind/nimoid", [this](const Request& r) {
    auto body = r.Json();
    PublicPemLocked();
    if (!body.is_object() || !body.value("MachineID", nlohmann::json()).is_string() ||
        body.value("SerialNumber", std::string()).empty() ||
        body.value("Name", std::string()).empty()) {
      return Refused();
    }
    const std::string machine =
        RegisteredMachine(DecryptField(private_pem, body["MachineID"].get<std::string>()));
    if (machine.empty()) return Refused();
    const std::string id = NIMOIDFor(machine);
    nimoids[id] = machine;
    return Json(OkBody({{"NIMOID", id}}));
  });
  On(kAccount, "GET", "/api/localbind/nimoid", [this, decrypt](const Request& r) {
    std::vector<std::string> f;
    if (!decrypt(nlohmann::json{{"NIMOID", r.Param("NIMOID")}}, {"NIMOID"}, f)) return Refused();
    return Json(OkBody({{"Flag", nimoids.contains(f[0])}}));
  });
  On(kAccount, "POST", "/api/localbind/user/bindcheck", [this, decrypt](const Request& r) {
    std::vector<std::string> f;
    if (!decrypt(r.Json(), {"NIMOID", "UUID"}, f)) return Refused();
    if (!nimoids.contains(f[0])) return Json(FailBody(10005, "nimoid not registered"));
    return Json(OkBody({{"UBID", LocalBindUBID(f[0], f[1])}}));
  });
  On(kAccount, "POST", "/api/localbind/send/captcha", [this, decrypt](const Request& r) {
    std::vector<std::string> f;
    if (!decrypt(r.Json(), {"UBID", "Account"}, f)) return Refused();
    reset_codes[{f[0], f[1]}] = kResetCaptchaCode;
    return Json(OkBody({{"Cd", kResetCaptchaCd}}));
  });
  On(kAccount, "POST", "/api/localbind/valid", [this, decrypt](const Request& r) {
    std::vector<std::string> f;
    if (!decrypt(r.Json(), {"UBID", "Account", "Code"}, f)) return Refused();
    auto it = reset_codes.find({f[0], f[1]});
    const bool passed = it != reset_codes.end() && it->second == f[2];
    if (passed) reset_codes.erase(it);
    return Json(OkBody({{"Flag", passed}}));
  });
}

}  // namespace devcloud
