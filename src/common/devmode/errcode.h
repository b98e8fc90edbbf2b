// Developer-mode error codes, shared by the helper (which reports them from
// EnableDeveloperMode) and the session daemon (which reports some of them
// from the unlock road). The text of a code is "<code>: <words>".
#pragma once

#include <cstdint>
#include <string>

namespace orrery::devmode {

enum class ErrCode : std::int32_t {
  InvalidArgs = 1001,
  NotLogin = 1002,
  HardwareInfo = 1003,
  NetworkRequest = 1004,
  LoadCertificates = 1005,
  VerifySignature = 1006,
  SaveFile = 1007,
  NoPermission = 1008,
};

// "1006: failed to verify signature"; codes outside the table give
// "0: unknown error".
std::string String(ErrCode code);

}  // namespace orrery::devmode
