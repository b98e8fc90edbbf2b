#include "app/daemon_main.h"

#include <unistd.h>

#include <cstdio>

#include "app/flags.h"
#include "app/lock.h"
#include "base/log.h"
#include "runtime/idle.h"

namespace orrery::daemon {

int Main(int argc, char** argv) {
  // 1. Logging; this also loads the settings file and watches the signals.
  log::Init("daemon-", argc > 0 ? argv[0] : "orrery-orreryid-daemon");

  // 2. Command line.
  auto parsed = ParseFlags(argc, argv);
  if (!parsed.flags) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_status;
  }

  // 3. Single-instance lock.
  InstanceLock lock(LockName());
  if (auto r = lock.Lock(); !r) {
    if (r.error().Text() == kAlreadyRunning) LOG_FATAL("quit with another process running");
    LOG_FATAL("failed to start: {}", r.error().Text());
  }
  // 4. Early returns release the lock.
  auto release = [&lock] {
    if (auto r = lock.Release(); !r) LOG_WARN("failed to lock lockName : {}", r.error().Text());
  };

  // 12. Idle exit: with no signed-in account the daemon offers to end.
  auto exit_channel = rt::GracefulExit([] {
    LOG_INFO("no account signed in, idle exit allowed");
    return true;
  });
  if (exit_channel->Receive()) {
    LOG_INFO("退出前...");
    (void)log::Flush();
    std::fflush(stdout);
    ::_exit(0);
  }
  release();
  return 0;
}

}  // namespace orrery::daemon
