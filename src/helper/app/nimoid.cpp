/*
 * Answers the device identifier from its file, or registers the machine and stores what the server
 * hands out. LoadNIMOId holds one lock over both the read and the registration. genNIMOId takes no
 * lock itself; it gathers the serial number, host name and key first and writes the file only
 * after a usable answer. A failure before that leaves the file as it was, so a later load tries
 * again.
 */
#include "app/nimoid.h"

#include <sys/utsname.h>

#include <mutex>

#include <openssl/rand.h>

#include "base/digest.h"
#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/record.h"
#include "crypto/bind_core.h"
#include "crypto/rsa.h"
#include "net/http_call.h"

namespace orrery::helper {
namespace {

// Allocated and never freed, so the mutex stays usable while static objects are destroyed at exit.
std::mutex& NIMOIDLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

Result<std::string> RandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail("random source failed");
  // The mask keeps the four low random bits: 0xab becomes 0x4b. In the same way the next line
  // turns 0xff into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // The length is passed because a random byte may be zero.
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// A failure gives an empty name, which does not stop the registration.
std::string HostName() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

// The registration answer.
struct RegisterAnswer {
  std::string NIMOID;
  static constexpr std::string_view kTypeName = "nimoid.RegisterAnswer";
  static constexpr auto Fields() {
    return std::tuple{record::Member("NIMOID", &RegisterAnswer::NIMOID)};
  }
};

Result<std::string> AnswerIdentifier(const std::string& data) {
  auto answer = record::From<RegisterAnswer>(data);
  if (!answer) return Fail(answer.error());
  // Also catches a reply that lacks the member, because that decodes to an empty string.
  if (answer->NIMOID.empty()) return Fail("answer without NIMOID");
  return answer->NIMOID;
}

}  // namespace

std::string RegistrationPlaintext(const std::string& uuid,
                                  std::chrono::system_clock::time_point now,
                                  const std::string& machine_id) {
  // The cast cuts toward zero, so 10.999 s counts as 10.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - kRegistrationEpoch);
  // Unsigned conversion wraps by definition: -1 becomes 0xffffffff, and 2^32 + 5 becomes 5.
  const auto secs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed.count()));
  std::string out = uuid;
  out += '@';
  // The highest byte goes first: 0x01020304 is appended as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((secs >> shift) & 0xff);
  out += '@';
  out += machine_id;
  return out;
}

Result<std::string> encryptNIMOID(const std::string& machine_id, const std::string& public_pem,
                                  std::chrono::system_clock::time_point now) {
  auto uuid = RandomUUID();
  if (!uuid) return Fail(uuid.error());
  // PKCS #1 v1.5 padding takes at least 11 bytes, so an 86-byte plaintext needs a key of 97 bytes
  // or more. The result is binary; genNIMOId encodes it.
  return rsa::Encrypt(RegistrationPlaintext(*uuid, now, machine_id), public_pem);
}

Result<std::string> DeviceSerial() {
  auto text = ReadWholeFile(SystemPath(kProductSerialFile), 64 * 1024);
  if (!text) return Fail(Error::Wrap("device serial number", text.error()));
  while (!text->empty() && text->back() == '\n') text->pop_back();
  // Only newlines were stripped, so a serial number made of spaces would still pass.
  if (text->empty()) return Fail("device serial number is empty");
  return text;
}

Result<std::string> genNIMOId(const std::string& machine_id) {
  if (machine_id.empty()) return Fail("no machine identifier");
  auto serial = DeviceSerial();
  if (!serial) return Fail(serial.error());
  const std::string host = HostName();
  auto key = bind_core::DoGetRSAKey();
  if (!key) return Fail(key.error());
  auto cipher = encryptNIMOID(machine_id, *key);
  if (!cipher) return Fail(cipher.error());
  auto data = net::HTTPCall(
      "POST", env::Get(env::kOauthUri) + "/api/localbind/nimoid", std::nullopt, std::nullopt,
      net::AnyMap{{"MachineID", Base64Encode(*cipher)}, {"SerialNumber", *serial}, {"Name", host}});
  if (!data) {
    LOG_ERROR("get nimoid error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto id = AnswerIdentifier(*data);
  if (!id) {
    LOG_ERROR("nimoid host response error:[{}]", id.error().Text());
    return Fail(id.error());
  }
  if (auto made = MakeDirs(SystemPath(kNIMOIDDir), 0755); !made) return Fail(made.error());
  // If storing fails, the caller gets an error although the server has already answered, and the
  // next load registers again.
  if (auto written = WriteFileAtomic(SystemPath(kNIMOIDFile), *id, 0600); !written)
    return Fail(written.error());
  return id;
}

Result<std::string> LoadNIMOId(const std::string& machine_id) {
  // Held through the network call as well, so other callers block until a running registration
  // ends.
  std::lock_guard lock(NIMOIDLock());
  if (auto stored = ReadWholeFile(SystemPath(kNIMOIDFile), 64 * 1024); stored && !stored->empty())
    return stored;
  return genNIMOId(machine_id);
}

}  // namespace orrery::helper
