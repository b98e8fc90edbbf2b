// The three services of the session daemon as each other's peers: their
// bus names, and the calls one service makes to another. The services never
// include each other; what one asks of another goes over the session bus
// through here (or, for the quick sync of the account service, through a
// callable wired at start-up).
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::core {

// A service's bus name, object path and interface.
struct ServiceName {
  const char* name;
  const char* path;
  const char* interface;
};

inline constexpr ServiceName kAccount{"com.orrery.orreryid", "/com/orrery/orreryid",
                                      "com.orrery.orreryid"};
inline constexpr ServiceName kCloud{"com.orrery.terncloud.Daemon", "/com/orrery/terncloud/Daemon",
                                    "com.orrery.terncloud.Daemon"};
inline constexpr ServiceName kSync{"com.orrery.sync.Daemon", "/com/orrery/sync/Daemon",
                                   "com.orrery.sync.Daemon"};

// Logout of the cloud service (the account and sync services sign out
// through it).
Result<> CloudLogout();
// SwitcherSet of the cloud or the sync service: the main switch mirrored
// from one to the other. A fault inside the call is caught and reported.
Result<> SwitcherSet(const ServiceName& service, const std::string& name, bool state);

}  // namespace orrery::core
