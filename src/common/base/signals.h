// The signal watcher: SIGINT, SIGQUIT and SIGUSR1 log "end=================",
// flush the log and end the process with status 0. SIGTERM keeps its default.
#pragma once

namespace orrery::log {

// Blocks the three signals in the calling thread (so threads started later
// inherit the mask) and starts the watcher thread. Call before any thread.
void WatchSignal();

}  // namespace orrery::log
