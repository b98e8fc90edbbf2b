/*
 * Starts a child with posix_spawn and gathers its output in a single poll loop over both output
 * pipes and a pidfd that reports the child's exit. RunProcess prepares the pipes and spawn
 * attributes, closes its own write ends, then loops until the child is reaped and both pipes have
 * ended, or until the deadline passes. Once the spawn has succeeded, every way out reaps the
 * child, so no zombie stays behind. RunProcessOutput builds on it and turns a signal or a non-zero
 * status into an error.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"

extern char** environ;

namespace orrery {
namespace {

using Clock = std::chrono::steady_clock;

// Ties both spawn objects to a scope, so the early returns of RunProcess release them. Copying is
// deleted because a second destroy of the same object would be undefined.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttr() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Taking the smaller of cap and size keeps the unsigned subtraction from wrapping. With a cap of
// 10 and 8 bytes held, a chunk of 4 adds 2 bytes and later chunks add none.
void Append(std::string& text, const char* data, std::size_t n, std::size_t cap) {
  std::size_t room = cap - std::min(cap, text.size());
  text.append(data, std::min(room, n));
}

// Reaps the child, retrying on EINTR.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Fail("run: empty command");

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnAttr sp;
  posix_spawn_file_actions_addopen(&sp.actions_, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 lack the close-on-exec flag, so they survive the exec while the original
  // pipe ends do not.
  posix_spawn_file_actions_adddup2(&sp.actions_, out_w.Get(), 1);
  posix_spawn_file_actions_adddup2(&sp.actions_, opts.merge_stderr ? out_w.Get() : err_w.Get(), 2);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sp.attr_, &empty);
  posix_spawnattr_setsigdefault(&sp.attr_, &all);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) reach
  // its descendants too.
  posix_spawnattr_setpgroup(&sp.attr_, 0);
  posix_spawnattr_setflags(&sp.attr_,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const bool search = argv[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, args[0], &sp.actions_, &sp.attr_, args.data(), environ)
                  : ::posix_spawn(&pid, args[0], &sp.actions_, &sp.attr_, args.data(), environ);
  // The parent's write ends must close before reading starts, or the pipes would never report end
  // of file.
  out_w.Reset();
  err_w.Reset();
  // posix_spawn returns its error number, so rc is used here and not errno.
  if (rc != 0) return Fail("fork/exec " + argv[0] + ": " + std::strerror(rc));

  ProcessOutput result;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // Saved first, because kill and waitpid may overwrite errno.
    int err = errno;
    ::kill(-pid, SIGKILL);
    Reap(pid);
    return Fail(std::string("pidfd_open: ") + std::strerror(err));
  }
  const auto deadline = Clock::now() + opts.timeout;
  bool exited = false;
  char buf[4096];
  // Output still in the pipes when the child exits is read before the loop ends.
  while (!exited || out_r || err_r) {
    // Rounding up makes 0.4 ms left count as 1, so the loop gives up only once the deadline has
    // really passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // poll ignores a negative descriptor, which takes the pidfd out of the set once the child is
    // reaped.
    pollfd fds[3] = {
        {out_r.Get(), POLLIN, 0}, {err_r.Get(), POLLIN, 0}, {exited ? -1 : pidfd.Get(), POLLIN, 0}};
    // The cap keeps the wait within an int; a longer limit just goes round the loop again.
    int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      UniqueFd& fd = i == 0 ? out_r : err_r;
      // A hangup also sets revents, so the read below runs, returns 0 and closes the pipe.
      if (!fd || fds[i].revents == 0) continue;
      ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd.Reset();
        continue;
      }
      Append(i == 0 ? result.out : result.err, buf, static_cast<std::size_t>(got), opts.output_cap);
    }
    if (!exited && fds[2].revents != 0) {
      int status = Reap(pid);
      exited = true;
      if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
      }
      // What the child left behind in its group goes with it, so that the
      // pipes close and nothing outlives the run.
      ::kill(-pid, SIGKILL);
    }
  }
  // A child that exited in time counts as a finished run even if the deadline passed while a pipe
  // was still open; the output read so far is returned.
  if (exited) return result;
  ::kill(-pid, SIGKILL);
  Reap(pid);
  auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(opts.timeout).count();
  return Fail(fmt::format("{}: timed out after {}s", argv[0], secs));
}

Result<std::string> RunProcessOutput(const std::vector<std::string>& argv,
                                     const ProcessOptions& opts) {
  auto run = RunProcess(argv, opts);
  if (!run) return Fail(run.error());
  // Checked before the exit status, which is still -1 for a child killed by a signal.
  if (run->term_signal != 0) return Fail(argv[0] + ": signal: " + strsignal(run->term_signal));
  if (run->exit_status != 0)
    return Fail(argv[0] + ": exit status " + std::to_string(run->exit_status));
  return std::move(run->out);
}

}  // namespace orrery
