// A program at one of the exact paths the services admit callers from
// (/usr/bin/lux-control-center, ...) for the object's lifetime: a copy of
// busctl, or a symbolic link to another program. The executable of a caller
// is read from /proc, which no test root redirects, so the path must be the
// real one. An existing file is never replaced: skip() then says why and
// the test skips. Test programs that install at the same paths take turns
// through one lock file (the end-to-end tests take it too), held while any
// caller of this process is installed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orrery::test {

inline constexpr const char* kInstalledCallersLock = "/tmp/orrery-installed-callers.lock";

class InstalledCaller {
 public:
  // link_target: what a link at path points to; empty installs a copy.
  explicit InstalledCaller(std::string path, std::string link_target = {});
  ~InstalledCaller();
  InstalledCaller(const InstalledCaller&) = delete;
  InstalledCaller& operator=(const InstalledCaller&) = delete;

  const std::string& skip() const { return skip_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string skip_;
  bool installed_ = false;
  std::vector<std::filesystem::path> made_;  // directories made for it, innermost first
};

}  // namespace orrery::test
