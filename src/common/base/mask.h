// Masking of secrets before anything reaches a log line. One rule for every
// place: a value whose name looks like a token, session identifier, key,
// password, code, secret or credential is replaced by kMask.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orrery {

inline constexpr const char* kMask = "******";

// Whether a field, header, query or cookie name carries a secret, or the
// account's phone number or e-mail address (never logged either).
bool IsSecretName(std::string_view name);

// URL with the values of secret query parameters masked.
std::string MaskUrl(std::string_view url);

// JSON text with secret members masked at any depth (string values only, so
// numeric result codes stay readable). Text that is not JSON (a body cut
// short, a prefix of a large body) is returned with the values of secret
// "name": value members and every secret-looking "name=value" pair masked.
std::string MaskBody(std::string_view body);
nlohmann::json MaskJson(nlohmann::json value);

// "name: value" for a header, with the value masked when secret.
std::string MaskHeader(std::string_view name, std::string_view value);

}  // namespace orrery
