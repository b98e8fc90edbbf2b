// JSON text in the exact form the servers and the stored records expect:
// compact, object keys in sorted order, every number written as a
// double-precision value in its shortest form ("1e+21", "1e-7", "100"),
// strings with <, >, & escaped as \u003c \u003e \u0026, U+2028/U+2029
// escaped, control characters other than \n \r \t as \u00xx and invalid
// UTF-8 replaced by \ufffd.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orrery::gojson {

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Formats a double as above (callers reject NaN and infinities).
std::string Number(double v);

// Encodes a decoded JSON value: objects with sorted keys, numbers as doubles.
std::string Marshal(const nlohmann::json& value);

}  // namespace orrery::gojson
