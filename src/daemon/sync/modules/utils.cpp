/*
 * Passes the path to the base MD5 helper and returns its result unchanged, errors included.
 */
#include "sync/modules/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/digest.h"

namespace orrery::modules {

Result<std::string> SumFileMd5(const std::string& path) { return MD5FileHex(path); }

}  // namespace orrery::modules
