/*
 * Turns the release file into the displayed system name and reads the host name beside it.
 * GetOsAndHostname passes the file text through ParseRelease and OSName, then replaces invalid
 * UTF-8. The two files are read independently, so a failure of one leaves the other result intact.
 */
#include "hardware/os_release.h"
#include "base/file.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "hardware/utils.h"

namespace orrery::hardware {

ReleaseSections ParseRelease(std::string_view text) {
  ReleaseSections sections;
  std::string name;
  std::map<std::string, std::string> keys;
  for (auto raw : Lines(text)) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (!name.empty()) sections[name] = std::move(keys);
      // The map may have just been moved from, which leaves its content unspecified; clearing
      // gives the new section a known empty start.
      keys.clear();
      while (!line.empty() && line.front() == '[') line.remove_prefix(1);
      while (!line.empty() && (line.back() == ']' || line.back() == '\n')) line.remove_suffix(1);
      name = std::string(line);
      continue;
    }
    // The name is empty before the first header and also after a header such as "[]", so keys in
    // both places are dropped.
    if (name.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    keys[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  // For "[Release]", "Version=1", "[Release]" the second header stores Version=1, and the empty
  // last section does not overwrite it.
  if (!name.empty() && !keys.empty()) sections[name] = std::move(keys);
  return sections;
}

std::string OSName(const ReleaseSections& sections) {
  std::string version, type;
  if (auto s = sections.find("Release"); s != sections.end()) {
    if (auto v = s->second.find("Version"); v != s->second.end()) version = v->second;
    if (auto t = s->second.find("Type"); t != s->second.end()) type = t->second;
  }
  // A missing version leaves a trailing space: "Orrery ", or "Orrery Server " for type Server.
  if (type.empty() || type == "Desktop") return "Orrery " + version;
  return "Orrery " + type + " " + version;
}

std::pair<std::string, std::string> GetOsAndHostname() {
  std::string os;
  if (auto release = ReadWholeFile(SystemPath("/etc/orrery-version")); release) {
    os = ToValidUTF8(OSName(ParseRelease(*release)));
  } else {
    LOG_WARN("failed to get os version: {}", release.error().Text());
  }
  std::string hostname;
  if (auto content = ReadWholeFile(SystemPath("/etc/hostname")); content) {
    hostname = ToValidUTF8(*content);
    if (!hostname.empty() && hostname.back() == '\n') hostname.pop_back();
  } else {
    LOG_WARN("faled to get hostname: {}", content.error().Text());
  }
  return {std::move(os), std::move(hostname)};
}

}  // namespace orrery::hardware
