// The operating-system release string and the host name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace orrery::hardware {

// Sections of a release file, each a map of its keys.
using ReleaseSections = std::map<std::string, std::map<std::string, std::string>>;

// The release file's own line format. Lines are trimmed; empty lines and
// lines starting with "#" are skipped. "[name" with any number of leading
// "[" and trailing "]" starts a section; the previous section is kept when
// it has a name, even without keys, and the last one only when it has keys.
// Inside a section a line is split at its first "=" into key and value,
// kept exactly as they stand (so "Version = 20" stores "Version " with " 20");
// lines without "=", and lines before the first section, are ignored. A
// later section of the same name replaces the earlier one. Reading stops at
// a line longer than 64 KiB.
ReleaseSections ParseRelease(std::string_view text);

// "Orrery <Version>", or "Orrery <Type> <Version>" unless the type is empty
// or "Desktop", from the section "Release" of the release file.
std::string OSName(const ReleaseSections& sections);

// The OS text from /etc/orrery-version and the host name from /etc/hostname
// (one trailing newline dropped). Never fails: an unreadable source is
// logged as a warning and gives an empty text.
std::pair<std::string, std::string> GetOsAndHostname();

}  // namespace orrery::hardware
