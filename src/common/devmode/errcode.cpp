/*
 * Builds the display text of an error code by picking its words in a switch and putting the
 * decimal code in front.
 */
#include "devmode/errcode.h"

#include <fmt/format.h>

namespace orrery::devmode {

std::string String(ErrCode code) {
  const char* words = nullptr;
  // Without a default label, a compiler that checks enum switches can point out a new code lacking
  // words.
  switch (code) {
    case ErrCode::InvalidArgs:
      words = "invalid arguments";
      break;
    case ErrCode::NotLogin:
      words = "not login";
      break;
    case ErrCode::HardwareInfo:
      words = "failed to get hardware info";
      break;
    case ErrCode::NetworkRequest:
      words = "failed to send network request";
      break;
    case ErrCode::LoadCertificates:
      words = "failed to load certificates";
      break;
    case ErrCode::VerifySignature:
      words = "failed to verify signature";
      break;
    case ErrCode::SaveFile:
      words = "failed to save file";
      break;
    case ErrCode::NoPermission:
      words = "no permission";
      break;
  }
  // Values outside the enum get here; their own number is not shown, so 42 gives "0: unknown
  // error".
  if (words == nullptr) return "0: unknown error";
  return fmt::format("{}: {}", static_cast<std::int32_t>(code), words);
}

}  // namespace orrery::devmode
