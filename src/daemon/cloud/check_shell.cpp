#include "cloud/check_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/log.h"

extern char** environ;

namespace orrery::terncloud {
namespace {

// A check prints one word; anything beyond this is read and dropped so that
// a chatty command can neither block on a full pipe nor grow our memory.
constexpr std::size_t kMaxCaptured = 64 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Output {
  std::string out, err;
};

// Reads both pipes until both reach end of file.
void Drain(Fd& out, Fd& err, Output& o) {
  std::array<char, 4096> buf;
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      Fd& f = i == 0 ? out : err;
      std::string& text = i == 0 ? o.out : o.err;
      if (f.fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(f.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        f.Close();
        continue;
      }
      std::size_t room = kMaxCaptured - std::min(kMaxCaptured, text.size());
      text.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

bool DoCheck(const std::string& command, const std::vector<std::string>& allow_list) {
  if (command.empty()) return true;
  if (std::find(allow_list.begin(), allow_list.end(), command) == allow_list.end()) {
    LOG_WARN("check command is not in CheckShellAllowList, not run: {}", command);
    return false;
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

  std::string bash = "/bin/bash", dash_c = "-c", cmd = command;
  char* argv[] = {bash.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  out_w.Close();
  err_w.Close();
  if (rc != 0) {
    LOG_ERROR("run check command error:[{}] cmd={}", std::strerror(rc), command);
    return false;
  }

  Output o;
  Drain(out_r, err_r, o);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!exited_ok) {
    LOG_DEBUG("check command failed status={} stderr={} cmd={}", status, o.err, command);
    return false;
  }
  std::string_view result = o.out;
  if (!result.empty() && result.back() == '\n') result.remove_suffix(1);
  return result == "true";
}

}  // namespace orrery::terncloud
