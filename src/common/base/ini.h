// A small INI reader: "[section]" headers, "key = value" or "key: value"
// lines, whole-line comments starting with ';' or '#', and indented
// continuation lines that add one more value to the key above them. Values
// are kept whole (no inline comments), so command texts with ';' or '#'
// survive. Section and key names keep their case; callers decide how to match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrery::ini {

struct Entry {
  std::string section;
  std::string key;
  std::string value;  // white space around it removed
};

std::vector<Entry> Parse(std::string_view text);

}  // namespace orrery::ini
