// The device identifier NIMOID: handed out by the account server when the
// machine registers, kept in a root-owned file and answered from it from
// then on. Registration sends the machine identifier encrypted with the
// server's RSA key inside an 86-byte plaintext (for a 64-character
// identifier):
//   0   16  a fresh random UUID (version 4), binary
//   16  1   "@"
//   17  4   whole seconds from kRegistrationEpoch to now, modulo 2^32, big-endian
//   21  1   "@"
//   22  64  the machine identifier
// together with the machine's serial number (DMI product_serial) and its
// host name (uname).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace orrery::helper {

inline constexpr const char* kNIMOIDDir = "/etc/orrery-orreryid-daemon";
inline constexpr const char* kNIMOIDFile = "/etc/orrery-orreryid-daemon/nimoid";
inline constexpr const char* kProductSerialFile = "/sys/class/dmi/id/product_serial";
// 2021-01-01 00:00:00 UTC+8.
inline constexpr std::chrono::sys_seconds kRegistrationEpoch{std::chrono::seconds(1609430400)};

// The identifier in the file, byte for byte; registers first when there is
// no readable, non-empty file. At most one registration runs at a time; a
// caller that waited for one reads the file it wrote.
Result<std::string> LoadNIMOId(const std::string& machine_id);

// Registers the machine and stores the answer (write and rename, 0600). An
// answer without an identifier is an error and nothing is stored.
Result<std::string> genNIMOId(const std::string& machine_id);

// The registration plaintext for now, encrypted in one block with the PEM
// public key.
Result<std::string> encryptNIMOID(
    const std::string& machine_id, const std::string& public_pem,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The plaintext itself (uuid: 16 bytes).
std::string RegistrationPlaintext(const std::string& uuid,
                                  std::chrono::system_clock::time_point now,
                                  const std::string& machine_id);

// The serial number of the machine: DMI product_serial without trailing
// newlines; an empty or unreadable one is an error.
Result<std::string> DeviceSerial();

}  // namespace orrery::helper
