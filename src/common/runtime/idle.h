// Idle accounting shared by both programs: bus traffic marks activity, and
// the idle watcher offers to end the process once a whole idle period (300 s)
// has passed without any. The condition is asked once per idle period.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "runtime/channel.h"

namespace orrery::runtime {

inline constexpr std::chrono::seconds kIdleLimit{300};

// Re-arms the idle countdown. Lock-free; safe from any thread.
void MarkActivity();

// Test hook: the idle period (default kIdleLimit, or the whole seconds in
// ORRERY_IDLE_LIMIT_SECONDS when that is set in the environment).
void SetIdleLimit(std::chrono::milliseconds limit);

// Starts the idle watcher and returns the channel on which it sends 1 when
// the process should end. No condition means "always yes".
std::shared_ptr<Channel<int>> GracefulExit(std::function<bool()> condition = {});

}  // namespace orrery::runtime
