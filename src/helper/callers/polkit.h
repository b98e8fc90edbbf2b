// Caller authorisation through polkit: the helper asks the polkit authority
// whether the caller (its unique bus name on the system bus) may perform an
// action, allowing polkit to ask the user to authenticate.
//
// The check does not hold a thread while polkit answers, which may include
// a user typing a password, at most kPolkitTimeout: below the session
// daemon's 5-minute wait for helper calls, so the caller learns the
// outcome. While a check waits the helper does not end by idleness
// (PolkitChecksWaiting).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "bus/value.h"

namespace orrery::helper::callers {

// The desktop's account-administration action (defined by that component).
inline constexpr const char* kUserAdministrationAction =
    "com.orrery.daemon.accounts.user-administration";

inline constexpr std::chrono::minutes kPolkitTimeout{4};

// The authority's answer; Details holds its (text) values as bus values.
struct AuthorizationResult {
  bool IsAuthorized = false;
  bool IsChallenge = false;
  bus::VariantMap Details;
};

// org.freedesktop.PolicyKit1.Authority.CheckAuthorization for the subject
// ("system-bus-name", {"name": bus_name}), the action, no details, flags 1
// (allow user interaction) and no cancellation id, over a system-bus
// connection of its own (opened on first use and kept; its traffic does not
// count for the idle exit). Returns once the call is sent; done gets the
// answer on the event loop thread and must not block. Opening the
// connection may block: call it off the loop thread.
void checkAuthByPolkit(const std::string& action, const std::string& bus_name,
                       std::function<void(Result<AuthorizationResult>)> done);

// Success when polkit authorises the caller. Failures: the error of the
// call; an empty text when the user dismissed the authentication dialog
// ("polkit.dismissed" in the details); "Policykit authentication failed"
// otherwise. done runs as checkAuthByPolkit's does.
void checkAuth(const std::string& action, const std::string& bus_name,
               std::function<void(Result<>)> done);

// The text value of key in details; "key dont exist in details" when absent.
Result<std::string> getDetailsKey(const bus::VariantMap& details, const std::string& key);

// Polkit checks waiting for their answer right now.
int PolkitChecksWaiting();

}  // namespace orrery::helper::callers
