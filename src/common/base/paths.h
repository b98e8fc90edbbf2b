// Fixed system paths. Tests redirect them under a scratch root with the
// environment variable ORRERY_TEST_ROOT; unset or empty, every path is used
// exactly as written. Only paths below /etc, /usr/share, /var, /sys, /dev and
// the files /proc/cpuinfo and /proc/meminfo are redirected: other processes'
// /proc entries, HOME-based paths and bus addresses never are.
#pragma once

#include <string>
#include <string_view>

namespace orrery {

std::string SystemPath(std::string_view path);

}  // namespace orrery
