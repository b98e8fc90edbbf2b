#include "runtime/idle.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"
#include "runtime/guard.h"

namespace orrery::runtime {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::rep> g_last_activity{Clock::now().time_since_epoch().count()};

std::chrono::milliseconds InitialLimit() {
  if (const char* v = std::getenv("ORRERY_IDLE_LIMIT_SECONDS"); v && *v) {
    long s = std::strtol(v, nullptr, 10);
    if (s > 0) return std::chrono::seconds(s);
  }
  return kIdleLimit;
}

std::atomic<std::chrono::milliseconds::rep> g_limit_ms{InitialLimit().count()};

}  // namespace

void MarkActivity() {
  g_last_activity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void SetIdleLimit(std::chrono::milliseconds limit) { g_limit_ms.store(limit.count()); }

std::shared_ptr<Channel<int>> GracefulExit(std::function<bool()> condition) {
  if (!condition) condition = [] { return true; };
  auto out = std::make_shared<Channel<int>>(1);
  MarkActivity();
  // Sleeps until the end of the current idle period instead of waking every
  // second; what the outside sees is the same: one question per idle period,
  // about one limit after the last activity.
  std::thread([out, condition = std::move(condition)] {
    pthread_setname_np(pthread_self(), "idle-watch");
    Clock::rep asked_for = -1;
    for (;;) {
      const auto limit = std::chrono::milliseconds(g_limit_ms.load());
      const Clock::rep last = g_last_activity.load(std::memory_order_relaxed);
      const auto deadline = Clock::time_point(Clock::duration(last)) + limit;
      if (Clock::now() < deadline) {
        std::this_thread::sleep_until(deadline);
        continue;
      }
      if (asked_for == last) {
        // Already asked in this idle period; look again one period later.
        std::this_thread::sleep_for(limit);
        continue;
      }
      asked_for = last;
      bool yes = false;
      Guard("idle condition fail err=", [&] { yes = condition(); });
      if (yes) {
        LOG_DEBUG("程序退出。...\n");
        out->Send(1);
        return;
      }
    }
  }).detach();
  return out;
}

}  // namespace orrery::runtime
