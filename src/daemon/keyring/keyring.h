// The user's keyring: text secrets in the Secret Service, found by the two
// attributes "service" and "username".
//
// Items live in the collection /org/freedesktop/secrets/collection/login, or
// behind the alias /org/freedesktop/secrets/aliases/default when the keyring
// has no login collection; the collection is unlocked before each use (a
// locked collection would otherwise hide its items). Items written by other
// clients, with or without a schema attribute, are found as well.
//
// Each call runs the Secret Service exchange as a background task and waits
// for it at most one second; on time-out it logs and returns the time-out
// error below, and the late result of the task is discarded. A keyring that
// is not running makes every call fail within milliseconds. Calls take turns
// on one connection to the keyring that is kept between them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orrery::keyring {

inline constexpr const char* kNotFound = "secret not found in keyring";
inline constexpr const char* kGetTimeout = "查询keyring接口超时";
inline constexpr const char* kSetTimeout = "设置keyring接口超时";
inline constexpr const char* kDeleteTimeout = "删除keyring接口超时";

inline constexpr auto kCallLimit = std::chrono::seconds(1);

// The secret of the first item whose attributes match; kNotFound when none.
Result<std::string> Get(std::string_view service, std::string_view user);

// Stores secret as text ("text/plain; charset=utf8") under the label
// "Password for '<user>' on '<service>'", replacing any item with the same
// two attributes.
Result<> Set(std::string_view service, std::string_view user, std::string_view secret);

// Deletes the items with these attributes; kNotFound when there is none.
Result<> Delete(std::string_view service, std::string_view user);

}  // namespace orrery::keyring
