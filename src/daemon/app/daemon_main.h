#pragma once

namespace orrery::daemon {

// The whole start-up sequence of the session daemon; returns the exit status
// for the early, orderly returns (the fatal ones end the process themselves).
int Main(int argc, char** argv);

}  // namespace orrery::daemon
