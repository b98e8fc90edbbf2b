// Check commands of whitelist entries: a command that decides whether an
// application's switch is shown on this machine. The server names the
// command, so only commands that the deployment lists verbatim in the
// setting CheckShellAllowList are ever run.
#pragma once

#include <string>
#include <vector>

namespace orrery::cloud {

// An empty command passes. A command not in allow_list fails without being
// run. Otherwise it runs as `/bin/bash -c <command>` and passes when it
// exits with status 0 and its standard output, less one trailing newline,
// is exactly "true".
bool DoCheck(const std::string& command, const std::vector<std::string>& allow_list);

}  // namespace orrery::cloud
