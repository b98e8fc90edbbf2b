// Small pieces the module switches and the module records share: parsing of
// JSON that comes from outside the process, directory creation and the MD5
// of a wallpaper file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orrery::modules {

// Deeper than any settings document; a document that nests further is
// refused before a tree is built, so neither building, comparing nor
// encoding a decoded value can exhaust the stack.
inline constexpr std::size_t kMaxJSONDepth = 100;

// Parses text as exactly one JSON document. Fails with the parser's text on
// a syntax error (trailing data included) and with "json: nesting depth
// exceeds N" when arrays and objects nest deeper than max_depth. Never
// throws.
Result<nlohmann::json> ParseJSON(std::string_view text, std::size_t max_depth = kMaxJSONDepth);

// Creates dir and its missing parents with mode; an existing directory is
// success, an existing non-directory a failure. Failure texts carry the
// system's text ("mkdir /a/b: Permission denied").
Result<> MakeDirs(const std::string& dir, mode_t mode = 0755);

// Lower-case hexadecimal MD5 of the whole file.
Result<std::string> SumFileMd5(const std::string& path);

}  // namespace orrery::modules
