// Caller check by executable: the local-bind and password-reset methods
// answer only the desktop programs listed here. The caller's unique bus name
// is resolved to its process (the bus driver's GetConnectionUnixProcessID)
// and the process to its executable (the target of /proc/PID/exe, so a
// symbolic link counts by what it points to and a script by its
// interpreter); the path is compared byte for byte.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bus/connection.h"

namespace orrery::helper::utils {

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

}  // namespace orrery::helper::utils
