// The account server's local-binding endpoints, which the system helper
// calls (ORRERYID_OAUTH_URI below /account):
//
//   POST /api/localbind/nimoid {MachineID, SerialNumber, Name}
//        registers a machine: MachineID is the Base64 of the RSA (PKCS #1
//        v1.5) encryption, with the key of /api/key, of the 86-byte
//        registration text (16-byte version-4 UUID, "@", 4-byte big-endian
//        seconds, "@", 64 lowercase hex characters of the machine
//        identifier) -> {NIMOID}: NIMOIDFor(machine identifier)
//   GET  /api/localbind/nimoid?NIMOID=<encrypted> -> {Flag}: registered
//   POST /api/localbind/user/bindcheck {NIMOID, UUID} (encrypted)
//        -> {UBID}: LocalBindUBID(nimoid, uuid); unregistered NIMOID: 10005
//   POST /api/localbind/send/captcha {UBID, Account} (encrypted)
//        -> {Cd: kResetCaptchaCd}; the code sent is kResetCaptchaCode
//   POST /api/localbind/valid {UBID, Account, Code} (encrypted)
//        -> {Flag}: the code sent for that UBID and account (used up when it
//        matches)
//
// Every encrypted field is decrypted with the server's private key; one that
// does not decrypt, a registration text of another form, or an empty field
// is refused with code 10001 ("params format error").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devcloud {

inline constexpr const char* kResetCaptchaCode = "246810";
inline constexpr std::int64_t kResetCaptchaCd = 60;

std::string NIMOIDFor(std::string_view machine_id);
std::string LocalBindUBID(std::string_view nimoid, std::string_view uuid);

// The plain text of a field sent encrypted (Base64 of the RSA cipher) for
// the key pair of private_pem; empty when it does not decrypt.
std::string DecryptField(const std::string& private_pem, std::string_view base64);

}  // namespace devcloud
