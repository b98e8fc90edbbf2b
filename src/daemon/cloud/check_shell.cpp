#include "cloud/check_shell.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/process.h"

namespace orrery::cloud {
namespace {

// A check prints one word and answers at once; one that hangs must not hold
// start-up or a switch refresh for longer than this.
const ProcessOptions kCheckOptions{.timeout = std::chrono::seconds(10), .output_cap = 64 * 1024};

}  // namespace

bool DoCheck(const std::string& command, const std::vector<std::string>& allow_list) {
  if (command.empty()) return true;
  if (std::find(allow_list.begin(), allow_list.end(), command) == allow_list.end()) {
    LOG_WARN("check command is not in CheckShellAllowList, not run: {}", command);
    return false;
  }

  auto run = RunProcess({"/bin/bash", "-c", command}, kCheckOptions);
  if (!run) {
    LOG_ERROR("run check command error:[{}] cmd={}", run.error().Text(), command);
    return false;
  }
  if (!run->Succeeded()) {
    LOG_DEBUG("check command failed status={} signal={} stderr={} cmd={}", run->exit_status,
              run->term_signal, run->err, command);
    return false;
  }
  std::string_view result = run->out;
  if (!result.empty() && result.back() == '\n') result.remove_suffix(1);
  return result == "true";
}

}  // namespace orrery::cloud
