#include "app/helper_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/helper.h"
#include "app/helper_bus.h"
#include "base/env.h"
#include "base/log.h"
#include "callers/polkit.h"
#include "developermode/developer_mode.h"
#include "net/http_call.h"
#include "runtime/idle.h"

namespace orrery::helper {
namespace {

// The process-wide Helper; set once before export, kept for the process.
std::shared_ptr<Helper>* g_helper = new std::shared_ptr<Helper>;

}  // namespace

int Main(int argc, char** argv) {
  // 1. Logging (as root: /var/log/orrery-orreryid-daemon/helper-<program>_6.0.log).
  log::Init("helper-", argc > 0 ? argv[0] : "orrery-sync-helper");
  // 2. Endpoints; the helper's server calls use ORRERYID_OAUTH_URI.
  env::InitEnv();
  // 3. The signature file exists from the first start on.
  developermode::InitSignatureConf();
  // 4. Bus connection, hardware record, initial developer-mode state.
  auto helper = newHelper();
  if (!helper) LOG_FATAL("Failed to new helper: {}", helper.error().Text());
  // 5. The helper's account-server calls give up after 3 seconds.
  net::SetOverallTimeout(std::chrono::seconds(3));
  // 6.
  *g_helper = *helper;
  LOG_INFO("helper start ...........");
  // 7.
  if (auto r = setupDBus(*g_helper); !r)
    LOG_FATAL("Failed to register dbus name: {}", r.error().Text());
  // 8. Ends after a whole idle period without bus traffic, but never while a
  // caller waits for polkit (the user may still be typing a password).
  auto exit_channel = runtime::GracefulExit([] { return callers::PolkitChecksWaiting() == 0; });
  exit_channel->Receive();
  (void)log::Flush();
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace orrery::helper
