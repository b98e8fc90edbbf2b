// Caller identity: a bus caller's unique name → process ID (asked of the bus
// driver) → the executable the process runs (the target of /proc/PID/exe).
//
// A restricted method checks its caller with one of the Require* functions
// as the first line of its handler, before it reads state or acts:
//
//   if (auto r = bus::RequireExecutable(conn, sender.name, {kControlCenter}); !r)
//     return bus::GenErrorByErr(r.error());
//
// Each returns the reason for a refusal; the handler only chooses the bus
// error form its method answers with. The lookups cost one or two bus calls
// and run on the handler's worker thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bus/connection.h"

namespace orrery::bus {

// org.freedesktop.DBus.GetConnectionUnixProcessID of sender.
Result<std::uint32_t> GetConnPID(const ConnPtr& conn, const std::string& sender);

// org.freedesktop.DBus.GetConnectionUnixUser of sender: the user ID the bus
// took from the connection's credentials.
Result<std::uint32_t> GetConnUID(const ConnPtr& conn, const std::string& sender);

// The executable path of the process behind sender. A process whose exe link
// cannot be read (e.g. its leader has exited) gives an empty path, which
// matches no allowed caller.
Result<std::string> GetDbusSender(const std::string& sender, const ConnPtr& conn);

// Passes a sender that runs one of the allowed executables (exact byte
// comparison of absolute paths). Refuses with the lookup's error when the
// executable cannot be resolved, otherwise with ErrAccessForbidden (7503).
Result<> RequireExecutable(const ConnPtr& conn, const std::string& sender,
                           std::initializer_list<std::string_view> allowed);

// Passes a sender that is the current primary owner of the well-known name;
// refuses with ErrAccessForbidden (7503) otherwise, also when the name has
// no owner or the bus cannot be asked.
Result<> RequireNameOwner(const ConnPtr& conn, const std::string& sender, const std::string& name);

}  // namespace orrery::bus
