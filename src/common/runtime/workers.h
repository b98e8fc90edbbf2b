// The elastic worker pool. Everything that may block (bus method handlers,
// HTTP, keyring, child processes, sleeps) runs here, never on the event loop.
// Threads are started on demand up to kMaxWorkers and end after kWorkerIdleExit
// without work; when one ends, the allocator is asked to give freed memory
// back to the system, so a burst of calls leaves no heap behind.
//
// Threads are named (pthread_setname_np): "worker" in the pool, and a task
// that runs for the life of the process (a watcher, a loop) names its thread
// with NameThread so that per-thread figures show who wakes up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orrery::runtime {

// Threads the pool may run at once. Tasks beyond it wait in the queue; a
// process of this system runs a handful of long-lived tasks and a few
// dozen concurrent blocking calls at most.
inline constexpr std::size_t kMaxWorkers = 128;
inline constexpr std::chrono::seconds kWorkerIdleExit{30};

// Queues fn on the process-wide pool; it runs under a crash guard with the
// given text. Never blocks.
void Go(std::string guard_text, std::function<void()> fn);

// Threads currently alive in the pool (for tests and benchmarks).
std::size_t WorkerCount();

// Names the calling thread (at most 15 bytes are kept). On a pool thread the
// name lasts until the task ends; the thread is "worker" again afterwards.
void NameThread(std::string_view name);

// Caps glibc's malloc arenas for the process. Each thread that allocates
// while the others hold their arenas gets an arena of its own, which keeps
// its freed memory; with short-lived workers that is heap never returned.
// Called first thing in main of both programs.
void LimitMallocArenas();

}  // namespace orrery::runtime
