/*
 * Sends one service's requests to another as blocking calls on the session bus, passing on
 * connection and call errors and ignoring the content of a successful reply.
 */
#include "core/services.h"

#include <cstdio>
#include <exception>

#include "bus/connection.h"

namespace orrery::core {

Result<> CloudLogout() {
  auto conn = bus::SessionBus();
  if (!conn) return Fail(conn.error());
  auto r = (*conn)->Call(kCloud.name, kCloud.path, kCloud.interface, "Logout");
  if (!r) return Fail(r.error());
  return {};
}

Result<> SwitcherSet(const ServiceName& service, const std::string& name, bool state) {
  // Covers connecting, building the arguments and the call, so a standard exception becomes an
  // ordinary error result instead of unwinding into the caller.
  try {
    auto conn = bus::SessionBus();
    if (!conn) return Fail(conn.error());
    auto r = (*conn)->Call(service.name, service.path, service.interface, "SwitcherSet",
                           {bus::Value(name), bus::Value(state)});
    if (!r) return Fail(r.error());
    return {};
  } catch (const std::exception& e) {
    std::printf("recover...: %s\n", e.what());
    return Fail(std::string("recover...: ") + e.what());
  }
}

}  // namespace orrery::core
