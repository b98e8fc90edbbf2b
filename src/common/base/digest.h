// Digests and Base64, the one home of both for the whole project.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orrery {

// Raw digest bytes (16 for MD5, 32 for SHA-256).
std::string MD5(std::string_view data);
std::string SHA256(std::string_view data);
// Lower-case hexadecimal digests.
std::string MD5Hex(std::string_view data);
std::string SHA256Hex(std::string_view data);
// MD5 of a file's content in lower-case hexadecimal, read in pieces.
Result<std::string> MD5FileHex(const std::string& path);
// The same of an open file, read from its start whatever its offset; what
// names it in errors.
Result<std::string> MD5FdHex(int fd, const std::string& what);

std::string HexEncode(std::string_view bytes);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Standard padded Base64; line breaks are ignored, anything else fails.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orrery
