#include "sync/modules/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/digest.h"

namespace orrery::modules {

Result<> MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Fail("mkdir: empty path");
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::Wrap("mkdir " + partial, Error(std::strerror(errno))));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Error::Wrap("mkdir " + dir, Error(std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Error::Wrap("mkdir " + dir, Error(std::strerror(ENOTDIR))));
  }
  return {};
}

Result<std::string> SumFileMd5(const std::string& path) { return MD5FileHex(path); }

}  // namespace orrery::modules
