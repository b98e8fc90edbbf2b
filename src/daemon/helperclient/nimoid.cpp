#include "helperclient/nimoid.h"

#include "base/log.h"
#include "helperclient/helper_client.h"

namespace orrery::bind_core {

Result<std::string> GetNIMOID() {
  auto id = helper_client::NIMOID();
  if (!id) LOG_ERROR("get NIMOID fail: {}", id.error().Text());
  return id;
}

}  // namespace orrery::bind_core
