// Parsing of JSON that comes from outside the process: keyring items, server
// answers, files and the output of child processes. Every parse of such text
// goes through here (or, for the servers' envelopes, through net/envelope.h's
// decoder, which keeps the same nesting limit), so that
//   - no library exception escapes: a syntax error, a number beyond the
//     double range, a string that is not UTF-8 become an Error;
//   - nesting is bounded: code that walks a parsed document recursively
//     (the log masker, the encoders) never meets more than kMaxDepth levels.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orrery::json {

// Far above any real document (they nest a few levels), far below what a
// recursive walk over the parsed value can take on a thread's stack.
inline constexpr int kMaxDepth = 10000;

// The text of the error for a document nested deeper than kMaxDepth.
inline constexpr const char* kTooDeep = "exceeded max depth";

// The whole text must be one JSON value, white space around it allowed.
// Errors: "invalid JSON at offset N" (syntax, bad UTF-8), "JSON number out of
// range", kTooDeep. A caller that knows its documents may set a lower
// max_depth.
// The decoder's word for a value's kind in type errors: "string", "bool",
// "number", "array", "object", or "value" for anything else.
const char* KindName(const nlohmann::json& v);
const char* KindName(nlohmann::json::value_t kind);

Result<nlohmann::json> Parse(std::string_view text, int max_depth = kMaxDepth);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, int max_depth = kMaxDepth);

}  // namespace orrery::json
