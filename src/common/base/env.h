// The endpoint registry: server base URLs resolved once at start-up from
// /etc/environment, then the process environment, then a built-in default.
#pragma once

#include <string>
#include <string_view>

namespace orrery::env {

inline constexpr const char* kSyncServerApi = "ORRERY_SYNC_SERVER_API";
inline constexpr const char* kOpenApiNimoApi = "OPENAPI_NIMO_API";
inline constexpr const char* kOauthUri = "ORRERYID_OAUTH_URI";
inline constexpr const char* kLanguage = "LANGUAGE";

// Value of the first /etc/environment line that starts with name and splits
// at "=" into exactly two parts, trimmed; quotes stay. Empty when none. The
// part before "=" must be the name itself, not a longer variable.
std::string readEtcEnvConf(std::string_view name);

// /etc/environment if non-empty, else the environment if non-empty, else def.
std::string GetEnvConfig(std::string_view name, std::string_view def);

// Resolves and stores the four registry entries.
void InitEnv();

// A registry entry; empty before InitEnv or for unknown names.
std::string Get(std::string_view name);

}  // namespace orrery::env
