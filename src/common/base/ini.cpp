/*
 * Reads INI text line by line into a flat list of entries, in file order and with repeated keys
 * kept. Two things carry over from line to line: the current section and whether the last entry
 * may take continuation lines. Nothing is reported as an error; a line that fits no form is
 * skipped.
 */
#include "base/ini.h"

#include "base/text.h"

namespace orrery::ini {
namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// "Name = value": a bare name, white space only around it, before the separator.
bool LooksLikeKey(std::string_view t, std::size_t sep) {
  if (sep == std::string_view::npos) return false;
  std::string_view name = Trim(t.substr(0, sep));
  if (name.empty()) return false;
  // A blank inside the name rules it out: "run a = b" continues a list, "Next = b" starts a key.
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool IsListKey(std::string_view key, std::initializer_list<std::string_view> list_keys) {
  const std::string lower = Lower(key);
  for (auto k : list_keys) {
    if (Lower(k) == lower) return true;
  }
  return false;
}

}  // namespace

std::vector<Entry> Parse(std::string_view text, std::initializer_list<std::string_view> list_keys) {
  std::vector<Entry> out;
  std::string section;
  bool in_list = false;  // the last line was a list key or one of its continuations
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    std::string_view t = Trim(line);
    if (t.empty()) {
      in_list = false;
      continue;
    }
    // A comment line leaves in_list alone, so a list goes on below it, whereas a blank line ends
    // it.
    if (t.front() == ';' || t.front() == '#') continue;
    const auto sep = t.find_first_of("=:");
    if (indented && in_list && !LooksLikeKey(t, sep)) {
      // in_list is set only after an entry was added, so out.back() exists here.
      out.push_back({section, out.back().key, std::string(t)});
      continue;
    }
    in_list = false;
    if (t.front() == '[') {
      auto close = t.find(']');
      // Without a closing bracket the rest of the line is the name.
      section = std::string(
          Trim(t.substr(1, close == std::string_view::npos ? t.size() - 1 : close - 1)));
      continue;
    }
    if (sep == std::string_view::npos) continue;
    out.push_back(
        {section, std::string(Trim(t.substr(0, sep))), std::string(Trim(t.substr(sep + 1)))});
    in_list = IsListKey(out.back().key, list_keys);
  }
  return out;
}

}  // namespace orrery::ini
