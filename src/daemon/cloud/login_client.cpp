/*
 * Starts a sign-in with two bus calls in a fixed order over one connection, both using the same
 * settings object. Authorize is reached only when Register succeeded, and a failure at any step is
 * logged and returned. Success means that the request was handed over, not that the user has
 * signed in.
 */
#include "cloud/login_client.h"

#include <chrono>

#include "base/config.h"
#include "base/log.h"
#include "bus/connection.h"
#include "cloud/daemon.h"

namespace orrery::cloud {

Result<> DoLogin() {
  auto conn = bus::SessionBus();
  if (!conn) {
    LOG_ERROR("terncloud login session bus connect failed: {}", conn.error().Text());
    return Fail(conn.error());
  }
  auto conf = config::Get();
  // A steady clock is not moved by changes to the system time, so the logged duration of Register
  // stays meaningful.
  const auto start = std::chrono::steady_clock::now();
  auto reg = (*conn)->Call(kClientName, kClientPath, kClientInterface, "Register",
                           {bus::Value(conf->TernCloudClientID), bus::Value(kDBusName),
                            bus::Value(kDBusPath), bus::Value(kDBusInterface)});
  if (!reg) {
    LOG_ERROR("terncloud login client bus register failed: {}", reg.error().Text());
    return Fail(reg.error());
  }
  LOG_WARN("register costs: {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
  auto auth = (*conn)->Call(kClientName, kClientPath, kClientInterface, "Authorize",
                            {bus::Value(conf->TernCloudClientID), bus::Value(conf->TernCloudScope),
                             bus::Value(conf->TernCloudServerAddr + "/oauth/callback"),
                             bus::Value(conf->TernCloudState)});
  if (!auth) {
    LOG_ERROR("terncloud login client bus authorized failed: {}", auth.error().Text());
    return Fail(auth.error());
  }
  return {};
}

}  // namespace orrery::cloud
