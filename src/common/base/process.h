// The one way both programs start another program.
//
// The child gets an argument vector (no shell unless argv names one), the
// caller's environment, standard input from /dev/null, an empty signal mask
// and default dispositions for every signal (so signals this process blocks
// for its own watchers do not leak into the child), and a process group of
// its own. Output beyond the cap is read and dropped, so a chatty child can
// neither block on a full pipe nor grow our memory. When the time limit
// passes, the whole group is killed with SIGKILL and the run fails.
//
// Safe to call from any thread except the event-loop thread (it blocks).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace orrery {

struct ProcessOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Bytes kept of each of standard output and standard error.
  std::size_t output_cap = 64 * 1024;
  // Standard error goes into the same text as standard output.
  bool merge_stderr = false;
};

struct ProcessOutput {
  int exit_status = -1;  // exit status, -1 when the child was killed by a signal
  int term_signal = 0;   // the signal that ended the child, 0 when it exited
  std::string out;
  std::string err;  // empty when merge_stderr is set
  bool Succeeded() const { return exit_status == 0; }
};

// Runs argv (argv[0] is looked up on PATH unless it contains "/"). Fails
// when the program cannot be started or runs past the time limit; any exit
// status is a success of the run itself.
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& opts = {});

// As RunProcess, and also fails ("PROG: exit status N", "PROG: signal: NAME") unless
// the program exits with status 0; returns its standard output.
Result<std::string> RunProcessOutput(const std::vector<std::string>& argv,
                                     const ProcessOptions& opts = {});

}  // namespace orrery
