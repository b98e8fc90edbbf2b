#pragma once

namespace orrery::daemon {

// The whole start-up sequence of the session daemon. It never returns: every
// ending (the command line's, an early start-up failure, a fatal error, a
// signal, the idle exit) ends the process itself, after flushing the log and
// without the normal exit clean-up.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace orrery::daemon
