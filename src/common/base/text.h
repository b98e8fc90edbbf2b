// Small text helpers shared by both programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orrery {

std::string_view Trim(std::string_view s);
// s without leading and trailing Unicode white space: the ASCII blanks and
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000 (the ideographic space of CJK input). Invalid UTF-8 is kept.
std::string_view TrimSpace(std::string_view s);
// Length of the valid UTF-8 sequence that starts at s[i] (overlong forms,
// surrogates and values past U+10FFFF are invalid), 0 when it is invalid;
// the code point goes to *cp when cp is given.
size_t Utf8SequenceLength(std::string_view s, size_t i, char32_t* cp = nullptr);
// s with every invalid UTF-8 byte replaced by U+FFFD: what goes on the bus
// from a file or a server must be valid UTF-8 or sd-bus refuses the message.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);
std::string Lower(std::string_view s);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
// Splits at every occurrence of sep (empty fields kept).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Percent-encoding of RFC 3986: A-Z a-z 0-9 - _ . ~ stay (and "/" when
// keep_slash), every other byte becomes %XX with upper-case digits.
std::string PercentEncode(std::string_view s, bool keep_slash = false);
// The reverse; a "%" not followed by two hex digits stays as it is, so text
// another writer stored is read, not refused.
std::string PercentDecode(std::string_view s);

// The whole text as a decimal integer: an optional sign, then digits only,
// within the signed 64-bit range (as sizes, counts and times are written).
Result<std::int64_t> ParseDecimal(std::string_view text);

// A server endpoint setting: "https://host[:port]", "http://host[:port]" or
// a bare "host[:port]" (https). Anything else, a path or user information
// fails.
struct Endpoint {
  std::string Scheme;  // "https" or "http"
  std::string Host;    // host[:port]
};
Result<Endpoint> ParseEndpoint(std::string_view endpoint);

}  // namespace orrery
