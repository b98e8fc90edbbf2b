#include "app/helper_main.h"

#include "base/env.h"
#include "base/log.h"
#include "runtime/idle.h"

namespace orrery::helper {

int Main(int argc, char** argv) {
  log::Init("helper-", argc > 0 ? argv[0] : "orrery-sync-helper");
  env::InitEnv();
  LOG_INFO("helper start ...........");
  rt::GracefulExit()->Receive();
  return 0;
}

}  // namespace orrery::helper
