// Translated display names of whitelisted applications, read from the
// desktop-entry file that the whitelist names (lang_path).
#pragma once

#include <map>
#include <string>

namespace orrery::cloud {

// The "GenericName[...]" and "Name[...]" lines of a desktop-entry file, in
// any section, as key (left of "=") and value (right of "="); lines are
// trimmed, a line with more than one "=" is skipped, a later line replaces
// an earlier one, and a last line without a line end is not read. A file
// that cannot be opened gives no entries.
std::map<std::string, std::string> DecodeDeskTop(const std::string& file_name);

// GenericName[lang], else Name[lang], of the file; empty when it has
// neither. Non-empty results are cached per "<lang_path>-<lang>" for the
// life of the process.
std::string Lang(const std::string& lang_path, const std::string& lang);

// The first character of a UTF-8 text in upper case (Unicode mapping, so
// "émile" gives "Émile"); the rest unchanged. Text that does not start with
// a valid UTF-8 character is returned as it is.
std::string UpperFirst(const std::string& text);

}  // namespace orrery::cloud
