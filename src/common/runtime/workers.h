// The elastic worker pool. Everything that may block (bus method handlers,
// HTTP, keyring, child processes, sleeps) runs here, never on the event loop.
// Threads are started on demand up to a high cap and end after a while idle.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace orrery::rt {

// Queues fn on the process-wide pool; it runs under a crash guard with the
// given text. Never blocks.
void Go(std::string guard_text, std::function<void()> fn);

// Threads currently alive in the pool (for tests and benchmarks).
std::size_t WorkerCount();

}  // namespace orrery::rt
