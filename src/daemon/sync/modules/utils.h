// The MD5 of a wallpaper file, under the name the module records use.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace orrery::modules {

// Lower-case hexadecimal MD5 of the whole file.
Result<std::string> SumFileMd5(const std::string& path);

}  // namespace orrery::modules
