// Caller check by executable: the local-bind and password-reset methods
// answer only the desktop programs listed here. The caller's unique bus name
// is resolved to its process (the bus driver's GetConnectionUnixProcessID)
// and the process to its executable (the target of /proc/PID/exe, so a
// symbolic link counts by what it points to and a script by its
// interpreter); the path is compared byte for byte.
//
// What the check promises: the process that opened the caller's bus
// connection runs, at the moment of the check, the program at that path in
// the system's mount namespace, the one the bus daemon runs in (the helper
// itself may run in a sandboxed view of it). The process is held by a process
// descriptor while its executable is read, and must still live after the
// read, so a process ID reused meanwhile is never mistaken for the caller;
// a caller in another mount namespace (a container, a private mount of its
// own) is refused, because a path names nothing there.
//
// What it cannot promise: that the program sends the calls. The bus knows
// the process that opened the connection; a process may open it, hand it
// to a child (or keep it across fork) and then run an allowed program, and
// the child's calls pass as that program's. Nor does it say anything of
// the program's integrity beyond its path (root owns the listed paths).
// The bus of these machines (1.14) gives no process descriptor with the
// connection's credentials, so the descriptor is opened from the process
// ID just after the bus names it: a process that ends in between and whose
// ID is taken at once by another fails the later checks or is that other
// process, which must itself run the allowed program.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bus/connection.h"

namespace orrery::helper::callers {

inline constexpr std::string_view kResetPasswordDialog =
    "/usr/lib/lux-control-center/reset-password-dialog";

inline constexpr std::string_view kLocalBindCallers[] = {
    "/usr/bin/lightdm-orrery-greeter",
    "/usr/bin/lux-lock",
    "/usr/bin/lux-control-center",
    kResetPasswordDialog,
    "/usr/lib/lux-control-center/modules/liblcc-accounts-plugin.so",
};

inline constexpr std::string_view kResetCaptchaCallers[] = {kResetPasswordDialog};

// The executable of the process behind sender. Every failure of the lookup
// (no such name, the process gone, the link unreadable) is an error.
Result<std::string> CallerExecutable(const bus::ConnPtr& conn, const std::string& sender);

// Passes a caller whose executable is in allowed; a failed lookup gives its
// error, any other program errno_::ErrAccessForbidden (7503).
Result<> CheckCaller(const bus::ConnPtr& conn, const std::string& sender,
                     std::span<const std::string_view> allowed);

}  // namespace orrery::helper::callers
