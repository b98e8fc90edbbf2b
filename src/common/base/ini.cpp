#include "base/ini.h"

#include "base/text.h"

namespace orrery::ini {

std::vector<Entry> Parse(std::string_view text) {
  std::vector<Entry> out;
  std::string section;
  bool last_was_entry = false;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    std::string_view t = Trim(line);
    if (t.empty()) {
      last_was_entry = false;
      continue;
    }
    if (t.front() == ';' || t.front() == '#') continue;
    if (indented && last_was_entry) {
      out.push_back({section, out.back().key, std::string(t)});
      continue;
    }
    if (t.front() == '[') {
      auto close = t.find(']');
      section = std::string(
          Trim(t.substr(1, close == std::string_view::npos ? t.size() - 1 : close - 1)));
      last_was_entry = false;
      continue;
    }
    auto sep = t.find_first_of("=:");
    if (sep == std::string_view::npos) {
      last_was_entry = false;
      continue;
    }
    out.push_back(
        {section, std::string(Trim(t.substr(0, sep))), std::string(Trim(t.substr(sep + 1)))});
    last_was_entry = true;
  }
  return out;
}

}  // namespace orrery::ini
