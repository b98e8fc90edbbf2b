// The operating-system identity sent with every whitelist request.
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::cloud {

struct OsInfo {
  std::string OsName;     // query key os_name, always "nimo"
  std::string OsEdition;  // os_edition
  std::string OsVerion;   // os_version: "<MajorVersion>.<MinorVersion>"
};

// Reads section [Version] of /etc/os-version (EditionName, MajorVersion,
// MinorVersion). Fails only when the file cannot be read; missing keys read
// as empty text.
Result<OsInfo> FetchOsInfo();

}  // namespace orrery::cloud
