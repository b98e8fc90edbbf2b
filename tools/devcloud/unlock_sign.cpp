#include "unlock_sign.h"

namespace devcloud {

// Not signed yet: a fixed blob, with a NUL and bytes above 0x7f so that a
// hand-over that treats it as text shows.
std::string UnlockAuthorisation(const std::string& /*machine_id*/) {
  static const std::string kBlob("devcloud-unlock\0\x01\x7f\x80\xfe\xff", 21);
  return kBlob;
}

}  // namespace devcloud
