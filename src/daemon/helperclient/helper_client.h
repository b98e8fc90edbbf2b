// The session daemon's client of the system helper. It holds the shared
// system-bus connection and offers one function per helper method the daemon
// uses. Every function fails with "uninitialized connection" (sending
// nothing) until Init has succeeded. Helper errors reach the caller
// unchanged: the Error's text is the helper's and BusName() its error name.
//
// Reply limit: every call but NIMOID waits up to kHelperCallTimeout for the
// helper's answer, not the bus's default 25 seconds. The helper may wait for
// polkit, which waits for a user typing a password (EnableDeveloperMode),
// and probes the hardware with child processes (GetHardware); a call that
// outlived the default would fail here while the helper still completes it.
// NIMOID involves no user: the helper answers from its file or after one
// server call of at most 3 seconds, and its callers are bus methods whose
// own callers wait only the bus default, so it keeps that default.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "hardware/hardware.h"

namespace orrery::helperclient {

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
// The machine's device identifier, as the helper registered it.
Result<std::string> NIMOID();

// Test hook: forgets the stored connection, as before Init.
void ResetForTesting();

}  // namespace orrery::helperclient
