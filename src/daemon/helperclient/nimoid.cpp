/*
 * Forwards to the helper client on each call and keeps no copy of the identifier.
 */
#include "helperclient/nimoid.h"

#include "base/log.h"
#include "helperclient/helper_client.h"

namespace orrery::helperclient {

Result<std::string> GetNIMOID() {
  auto id = helperclient::NIMOID();
  if (!id) LOG_ERROR("get NIMOID fail: {}", id.error().Text());
  return id;
}

}  // namespace orrery::helperclient
