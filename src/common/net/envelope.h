// The servers' JSON answers, decoded with the rules of the servers' own
// reference clients (a decoder into untyped values followed by a struct
// decoder), so that what the call layers hand on is byte for byte what those
// clients would hand on:
//   - every number becomes a double; a number beyond the double range is an
//     error, one below it becomes 0;
//   - strings: invalid UTF-8 bytes and unpaired \u surrogates become U+FFFD;
//   - a repeated object key: the last one wins;
//   - nesting deeper than json::kMaxDepth (10000) levels is an error, as for
//     every parse of outside JSON (base/json.h);
//   - envelope members match their keys exactly or, failing that, without
//     regard to ASCII case; members of the wrong kind are errors; null leaves
//     a member at its zero value; unknown members are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orrery::net {

// Decodes one JSON text (white space around it allowed) into a value whose
// numbers are all doubles.
Result<nlohmann::json> DecodeJSON(std::string_view text);

// The answer envelope shared by the account server and the cloud server.
struct ResponseSt {
  bool Result = false;            // "result"
  std::int64_t Code = 0;          // "code"
  std::string Message;            // "msg"
  nlohmann::json Data = nullptr;  // "data", null when absent
  nlohmann::json Err = nullptr;   // "err", not used
};

// Decodes an answer body into the envelope. type_name names the envelope in
// error texts (e.g. "utils.ResponseSt").
Result<ResponseSt> DecodeResponse(std::string_view body, std::string_view type_name);

}  // namespace orrery::net
