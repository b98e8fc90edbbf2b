// Caller identity: a bus caller's unique name → process ID (asked of the bus
// driver) → the executable the process runs (the target of /proc/PID/exe).
// Restricted methods compare that path with fixed absolute paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "bus/connection.h"

namespace orrery::bus {

// org.freedesktop.DBus.GetConnectionUnixProcessID of sender.
Result<std::uint32_t> GetConnPID(const ConnPtr& conn, const std::string& sender);

// The executable path of the process behind sender. A process whose exe link
// cannot be read (e.g. its leader has exited) gives an empty path, which
// matches no allowed caller.
Result<std::string> GetDbusSender(const std::string& sender, const ConnPtr& conn);

// Whether sender runs one of the allowed executables (exact byte
// comparison). A lookup failure is returned as the error.
Result<bool> CallerAllowed(const std::string& sender, const ConnPtr& conn,
                           const std::vector<std::string>& allowed);

}  // namespace orrery::bus
