// Small helpers shared by the stand-in servers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace devcloud {

using Clock = std::chrono::system_clock;

std::string Lower(std::string_view s);
std::string RandomHex(std::size_t bytes);
// Returns s; also appends it as one line to the file DEVCLOUD_SECRETS_LOG
// names, when set, so a test can look for it in the logs of the programs
// under test (none may ever carry it).
std::string IssueSecret(std::string s);
std::string Md5Hex(std::string_view s);
std::string Sha256Hex(std::string_view s);
std::string Base64(std::string_view s);
// The bytes of standard Base64 text (padded, no line breaks); nullopt for
// empty text or any other form.
std::optional<std::string> Unbase64(std::string_view text);
// Raw HMAC-SHA1 of data under key.
std::string HmacSha1(std::string_view key, std::string_view data);
// "2006-01-02T15:04:05Z"
std::string Rfc3339(Clock::time_point t);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(Clock::time_point t);
// The reverse of HttpDate; nullopt for any other text.
std::optional<Clock::time_point> ParseHttpDate(const std::string& text);

}  // namespace devcloud
