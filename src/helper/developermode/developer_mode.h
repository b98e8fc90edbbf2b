// Developer mode: a machine-wide unlocked state. It is on when the state
// files say it was switched on, or when the machine has no ELF verification
// device (/dev/elf_verifier) at all.
//
// State files in /var/lib/orrery/developer-mode (0755), each written 0644 and
// kept immutable (chattr +i) except while the helper writes it:
//   enabled    the single byte "1" once developer mode was switched on;
//   signature  the signed authorisation that switched it on; empty before.
// A reader-writer lock guards them: writers take it exclusively, readers of
// the stored authorisation shared; the enabled file is read without it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hardware/hardware.h"

namespace orrery::helper::developermode {

inline constexpr const char* kStateDir = "/var/lib/orrery/developer-mode";
inline constexpr const char* kEnabledFile = "/var/lib/orrery/developer-mode/enabled";
inline constexpr const char* kSignatureFile = "/var/lib/orrery/developer-mode/signature";
inline constexpr const char* kVerifierDevice = "/dev/elf_verifier";
// Trusted certificates: every entry that is not a directory and whose name
// ends in "crt", in name order; the first PEM block of each (DER).
inline constexpr const char* kCertificateDir = "/usr/share/ca-certificates/orrery/certs";

// The developer-mode state of one moment.
class info {
 public:
  explicit info(bool enabled) : enabled_(enabled) {}
  // Switched on by the state files, or no verification device on this
  // machine. Only "does not exist" counts as no device: any other failure of
  // the status query keeps developer mode off.
  bool IsEnabled() const;

 private:
  bool enabled_;  // the state files say switched on
};

// The state for the machine described by hw: a stored authorisation that
// verifies for hw.ID, else the enabled file.
info NewDeveloperModeInfo(const hardware::Hardware& hw);

// (present, content) of the signature file, read under the shared lock.
std::pair<bool, std::string> ReadSignatureConf();
// (switched on, content) of the enabled file: on exactly when it holds "1".
std::pair<bool, std::string> ReadEnabledConf();

// Write the signature file with bytes, or the enabled file with "1", each
// replaced whole (write and rename). Failures are logged and returned.
Result<> SaveSignatureConf(const std::string& bytes);
Result<> SaveEnabledConf();

// At helper start: an empty signature file when there is none.
void InitSignatureConf();

// (accepted, stored authorisation) for the machine identifier id.
std::pair<bool, std::string> VerifySignatureConf(const std::string& id);

// Whether the signed authorisation sig was issued for the machine id: its
// signature covers id written twice in a row and its signer was issued by
// one of the trusted certificates (signinfo::VerifySignInfo).
Result<> VerifySignature(const std::string& sig, const std::string& id);

// The trusted certificates (DER), in name order; may be empty. Fails only
// when the directory cannot be listed; unreadable files and files without a
// PEM block are reported on standard output and skipped.
Result<std::vector<std::string>> loadOrreryCertificates();

// chattr <attr> <path>, /usr/bin/chattr first, then /bin/chattr; failures
// are logged and otherwise ignored.
void ModifyFileAttr(const std::string& path, const std::string& attr);

}  // namespace orrery::helper::developermode
