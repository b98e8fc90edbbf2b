/*
 * Resolves a few named settings from /etc/environment, the process environment and built-in
 * defaults, in that order. InitEnv runs GetEnvConfig for each known name and stores the results in
 * a registry, which Get reads under the same mutex. Values are therefore fixed until InitEnv runs
 * again.
 */
#include "base/env.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "base/paths.h"
#include "base/text.h"

namespace orrery::env {
namespace {

std::mutex g_mu;
// The transparent comparator lets Get look up a string_view without building a string.
std::map<std::string, std::string, std::less<>> g_registry;

// Deployment defaults; a real deployment sets them in /etc/environment.
constexpr const char* kDefaultSyncServerApi = "https://sync.orrery.invalid/api/v1";
constexpr const char* kDefaultOpenApiNimoApi = "https://openapi.orrery.invalid/v1";
constexpr const char* kDefaultOauthUri = "https://id.orrery.invalid";
constexpr const char* kDefaultLanguage = "en_US";

}  // namespace

std::string readEtcEnvConf(std::string_view name) {
  std::ifstream in(SystemPath("/etc/environment"));
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    auto t = Trim(line);
    if (!t.starts_with(name)) continue;
    auto parts = Split(t, "=");
    // A value that itself contains "=" makes more than two parts, so the line is skipped and the
    // search goes on.
    if (parts.size() != 2) continue;
    // A longer variable that merely starts with the name is another variable.
    if (Trim(parts[0]) != name) continue;
    return std::string(Trim(parts[1]));
  }
  return {};
}

std::string GetEnvConfig(std::string_view name, std::string_view def) {
  if (auto v = readEtcEnvConf(name); !v.empty()) return v;
  const char* e = std::getenv(std::string(name).c_str());
  // A variable that is set but empty counts as unset, so def applies.
  if (e != nullptr && *e != '\0') return e;
  return std::string(def);
}

void InitEnv() {
  std::map<std::string, std::string, std::less<>> r;
  r[kSyncServerApi] = GetEnvConfig(kSyncServerApi, kDefaultSyncServerApi);
  r[kOpenApiNimoApi] = GetEnvConfig(kOpenApiNimoApi, kDefaultOpenApiNimoApi);
  r[kOauthUri] = GetEnvConfig(kOauthUri, kDefaultOauthUri);
  r[kLanguage] = GetEnvConfig(kLanguage, kDefaultLanguage);
  // The new map is filled before locking, so readers never wait for file access or see a
  // half-filled registry.
  std::lock_guard lock(g_mu);
  g_registry = std::move(r);
}

std::string Get(std::string_view name) {
  std::lock_guard lock(g_mu);
  auto it = g_registry.find(name);
  return it == g_registry.end() ? std::string() : it->second;
}

}  // namespace orrery::env
