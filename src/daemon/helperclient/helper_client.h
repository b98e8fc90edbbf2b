// The session daemon's client of the system helper. It holds the shared
// system-bus connection and offers one function per helper method the daemon
// uses. Every function fails with "uninitialized connection" (sending
// nothing) until Init has succeeded. Helper errors reach the caller
// unchanged: the Error's text is the helper's and BusName() its error name.
//
// Reply limit: every call waits up to kHelperCallTimeout for the helper's
// answer, not the bus's default 25 seconds. The helper may wait for polkit,
// which waits for a user typing a password, and probes the hardware with
// child processes; a call that outlived the default would fail here while
// the helper still completes it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "hardware/hardware.h"

namespace orrery::helper_client {

inline constexpr const char* kHelperName = "com.orrery.sync.Helper";
inline constexpr const char* kHelperPath = "/com/orrery/sync/Helper";
inline constexpr const char* kHelperInterface = "com.orrery.sync.Helper";

inline constexpr std::chrono::minutes kHelperCallTimeout{5};

// The error of every call made before Init.
const Error& ErrUninitialized();

// Resolves the endpoint registry, then takes the shared system-bus
// connection (once; a second Init after success does nothing more).
Result<> Init();

// The helper's hardware record with Username replaced by this process's USER.
Result<hardware::Hardware> GetHardware();
Result<> ConfirmPrivacy(const std::string& key);
Result<bool> HasConfirmPrivacy(const std::string& key);
Result<> EnableDeveloperMode(const std::vector<std::uint8_t>& data);
Result<bool> IsDeveloperMode();

// Test hook: forgets the stored connection, as before Init.
void ResetForTesting();

}  // namespace orrery::helper_client
