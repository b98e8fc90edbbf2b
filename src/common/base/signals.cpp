/*
 * Blocks the signals in the caller and has a detached thread collect them with sigwait, so logging
 * and flushing run outside any signal handler.
 */
#include "base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.h"

namespace orrery::log {

void WatchSignal() {
  // Static because the detached thread still reads it after this function returns.
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    pthread_setname_np(pthread_self(), "signal-watch");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    LOG_DEBUG("end=================");
    if (auto r = Flush(); !r) LOG_ERROR("log Sync fail err={}", r.error().Text());
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
}

}  // namespace orrery::log
