#include "installed_caller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

namespace orrery::test {
namespace {

// The lock file is held from the first installed caller of the process to
// the last: flock on a second descriptor of the same file would wait for
// the first one forever.
std::mutex g_mu;
int g_holders = 0;
int g_fd = -1;

void Hold() {
  std::lock_guard lock(g_mu);
  if (g_holders++ > 0) return;
  g_fd = ::open(kInstalledCallersLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (g_fd >= 0) ::flock(g_fd, LOCK_EX);
}

void Release() {
  std::lock_guard lock(g_mu);
  if (--g_holders > 0) return;
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

}  // namespace

InstalledCaller::InstalledCaller(std::string path, std::string link_target)
    : path_(std::move(path)) {
  namespace fs = std::filesystem;
  Hold();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path_, ec))) {
    skip_ = path_ + " exists on this machine; not replaced";
    return;
  }
  for (fs::path d = fs::path(path_).parent_path(); !d.empty() && !fs::exists(d, ec);
       d = d.parent_path())
    made_.push_back(d);
  fs::create_directories(fs::path(path_).parent_path(), ec);
  if (link_target.empty()) {
    if (fs::copy_file("/usr/bin/busctl", path_, ec)) fs::permissions(path_, fs::perms(0755), ec);
  } else {
    fs::create_symlink(link_target, path_, ec);
  }
  if (ec) {
    skip_ = "cannot install " + path_ + ": " + ec.message();
    return;
  }
  installed_ = true;
}

InstalledCaller::~InstalledCaller() {
  std::error_code ec;
  if (installed_) std::filesystem::remove(path_, ec);
  for (const auto& d : made_) std::filesystem::remove(d, ec);
  Release();
}

}  // namespace orrery::test
