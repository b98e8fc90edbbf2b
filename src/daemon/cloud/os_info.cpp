/*
 * Reads the system's version file whole, parses it as INI and folds the entries of one section
 * into an edition and a dotted version.
 */
#include "cloud/os_info.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ini.h"
#include "base/paths.h"

namespace orrery::cloud {
namespace {

// INI values may be written in double quotes; the quotes are not part of it.
std::string Unquote(const std::string& v) {
  // The size check keeps a lone quote character from counting as both ends. A value quoted on one
  // side only comes back unchanged.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

Result<OsInfo> FetchOsInfo() {
  const std::string path = SystemPath("/etc/os-version");
  std::ifstream in(path);
  if (!in.is_open()) return Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));

  std::string edition, major, minor;
  for (const auto& e : ini::Parse(ss.str())) {
    if (e.section != "Version") continue;
    if (e.key == "EditionName")
      edition = Unquote(e.value);
    else if (e.key == "MajorVersion")
      major = Unquote(e.value);
    else if (e.key == "MinorVersion")
      minor = Unquote(e.value);
  }
  // The dot is joined in even when a key was absent: a major of 23 without a minor gives "23.".
  return OsInfo{"nimo", edition, major + "." + minor};
}

}  // namespace orrery::cloud
