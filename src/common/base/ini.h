// A small INI reader: "[section]" headers, "key = value" or "key: value"
// lines and whole-line comments starting with ';' or '#'. Values are kept
// whole (no inline comments), so command texts with ';' or '#' survive.
// Section and key names keep their case; callers decide how to match.
//
// Only the keys the caller names as list keys take continuation lines: an
// indented line below such a key adds one more value to it, unless it reads
// as "Name = value" (a bare name before the first '=' or ':'), which is a key
// of its own. Below any other key an indented line is read like any line, so
// a file whose keys are all indented loses none of them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::ini {

struct Entry {
  std::string section;
  std::string key;
  std::string value;  // white space around it removed
};

// list_keys are matched without regard to case.
std::vector<Entry> Parse(std::string_view text,
                         std::initializer_list<std::string_view> list_keys = {});

}  // namespace orrery::ini
