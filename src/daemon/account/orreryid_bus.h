// The account service's bus identity and the callers its restricted methods
// admit. The handlers, the method, property and signal tables are in
// orreryid_bus.cpp; the model is orreryid.h.
#pragma once

#include "core/services.h"

namespace orrery::account {

inline constexpr const char* kName = core::kAccount.name;
inline constexpr const char* kPath = core::kAccount.path;
inline constexpr const char* kInterface = core::kAccount.interface;

// The only program admitted to the account-management methods.
inline constexpr const char* kControlCenter = "/usr/bin/lux-control-center";

// The local-account programs admitted to LocalBindCheck.
inline constexpr const char* kGreeter = "/usr/bin/lightdm-orrery-greeter";
inline constexpr const char* kLockScreen = "/usr/bin/lux-lock";
inline constexpr const char* kResetPasswordDialog =
    "/usr/lib/lux-control-center/reset-password-dialog";
inline constexpr const char* kAccountsPlugin =
    "/usr/lib/lux-control-center/modules/liblcc-accounts-plugin.so";

}  // namespace orrery::account
