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

#include "base/error.h"
#include "hardware/hardware.h"

namespace orrery::helper::developermode {

inline constexpr const char* kStateDir = "/var/lib/orrery/developer-mode";
inline constexpr const char* kEnabledFile = "/var/lib/orrery/developer-mode/enabled";
inline constexpr const char* kSignatureFile = "/var/lib/orrery/developer-mode/signature";
inline constexpr const char* kVerifierDevice = "/dev/elf_verifier";

// The developer-mode state of one moment.
class info {
 public:
  explicit info(bool enabled) : enabled_(enabled) {}
  // Switched on by the state files, or no verification device on this
  // machine (any failure of a status query on it counts as absent).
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

// Write the signature file with bytes, or the enabled file with "1". Failures
// are logged, never returned.
void SaveSignatureConf(const std::string& bytes);
void SaveEnabledConf();

// At helper start: an empty signature file when there is none.
void InitSignatureConf();

// (accepted, stored authorisation) for the machine identifier id.
std::pair<bool, std::string> VerifySignatureConf(const std::string& id);

// Whether the signed authorisation sig was issued for id. The check of the
// signature and its certificate is not part of this build yet: every
// non-empty authorisation is refused with "signature check unavailable".
Result<> VerifySignature(const std::string& sig, const std::string& id);

// chattr <attr> <path>, /usr/bin/chattr first, then /bin/chattr; failures
// are logged and otherwise ignored.
void ModifyFileAttr(const std::string& path, const std::string& attr);

}  // namespace orrery::helper::developermode
