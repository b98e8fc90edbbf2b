/*
 * Reads the signer's key and certificate from the fixture directory anew on each call and passes
 * them to the encoder as text, so an unreadable file ends as an empty authorisation.
 */
#include "unlock_sign.h"

#include <fstream>
#include <sstream>

#include "signinfo_encode.h"

namespace devcloud {

std::string DevModeFixture(std::string_view name) {
  std::ifstream in(std::string(DEVCLOUD_DEVMODE_FIXTURES) + "/" + std::string(name),
                   std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string UnlockAuthorisation(const std::string& machine_id) {
  return signinfo::Sign(machine_id + machine_id, DevModeFixture("signer.key"),
                        DevModeFixture("signer.crt"));
}

}  // namespace devcloud
