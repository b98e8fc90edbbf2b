// Small pieces the module switches and the module records share: directory
// creation and the MD5 of a wallpaper file.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace orrery::modules {

// Creates dir and its missing parents with mode; an existing directory is
// success, an existing non-directory a failure. Failure texts carry the
// system's text ("mkdir /a/b: Permission denied").
Result<> MakeDirs(const std::string& dir, mode_t mode = 0755);

// Lower-case hexadecimal MD5 of the whole file.
Result<std::string> SumFileMd5(const std::string& path);

}  // namespace orrery::modules
