/*
 * Reads files and directories whole, creates directories and replaces files atomically. Failures
 * come back as Error values whose root cause is usually the bare system text, built by SysFail,
 * and IsNotExist relies on that. Descriptors are held in UniqueFd so that early returns do not
 * leak them. No state is kept between calls.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/fd.h"

namespace orrery {
namespace {

// The operation and path go into the context and the system text stays alone as the cause, giving
// for example "open /x: No such file or directory".
Error SysFail(const std::string& op, const std::string& path, int err) {
  return Error::Wrap(op + " " + path, Error(std::strerror(err)));
}

Result<> WriteAll(int fd, std::string_view data) {
  // write may take only part of the data, so the loop drops what was written and continues with
  // the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Compares text rather than a code, so it works only while the innermost error is the unchanged
// strerror text.
bool IsNotExist(const Error& e) { return e.RootCause().Text() == std::strerror(ENOENT); }

Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysFail("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysFail("read", path, errno));
    }
    if (n == 0) return out;
    // Checked before appending, so out never grows beyond max_size; a file of exactly that size is
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_size)
      return Fail("read " + path + ": file too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Fail(SysFail("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // has to start at 0.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Fail(SysFail("read", dir, errno));
  std::sort(names.begin(), names.end());
  return names;
}

Result<> MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Fail("mkdir: empty path");
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash. For "/a/b" the rounds make "/a" and then
    // "/a/b", where pos becomes npos and ends the loop.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::Wrap("mkdir " + partial, Error(std::strerror(errno))));
    }
  }
  // EEXIST above also covers a plain file of that name, so the final path is checked here. stat
  // follows links, so a link to a directory is accepted.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Error::Wrap("mkdir " + dir, Error(std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Error::Wrap("mkdir " + dir, Error(std::strerror(ENOTDIR))));
  }
  return {};
}

Result<UniqueFd> OpenPrivateDir(const std::string& root, const std::vector<std::string>& parts) {
  if (root.empty() || root == "/") return Fail("private directory: no root");
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  // Splits root into a parent and a last name: "/home/u/store/" gives "/home/u" and "store", and
  // only the second part is subject to the checks below.
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  if (parent != "." && parent != "/") {
    if (auto r = MakeDirs(parent, 0700); !r) return Fail(r.error());
  }
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(SysFail("open", parent, errno));
  std::vector<std::string> names{slash == std::string::npos ? trimmed : trimmed.substr(slash + 1)};
  names.insert(names.end(), parts.begin(), parts.end());
  // Used only for messages; directories are reached through descriptors. An empty start for "/"
  // avoids a double slash.
  std::string path = parent == "/" ? "" : parent;
  const uid_t me = ::geteuid();
  for (const auto& name : names) {
    path += "/" + name;
    // A slash or ".." would let one name lead to a different place than a direct child of dir.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return Fail(path + " is not a private directory: not a plain name");
    // An existing entry is no error yet, since the checks below treat made and found directories
    // alike.
    if (::mkdirat(dir.Get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(SysFail("mkdir", path, errno));
    // Opening relative to the checked parent's descriptor means that renaming a directory higher
    // up cannot redirect the walk. O_NOFOLLOW refuses a link as the last component.
    UniqueFd next(
        ::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      return Fail(path + " is not a private directory: " +
                  (errno == ELOOP || errno == ENOTDIR ? std::string("not a directory of its own")
                                                      : std::string(std::strerror(errno))));
    }
    struct stat st {};
    // Examines the opened descriptor, not the name, so the result belongs to the very directory
    // used next.
    if (::fstat(next.Get(), &st) != 0) return Fail(SysFail("stat", path, errno));
    if (st.st_uid != me) return Fail(path + " is not a private directory: another user's");
    // Write access for others is refused, not repaired, because they may already have placed
    // entries there.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return Fail(path + " is not a private directory: others may write in it");
    // Read and search bits are simply removed: 0755 becomes 0700, while 0775 has already failed
    // above.
    if ((st.st_mode & 077) != 0 && ::fchmod(next.Get(), st.st_mode & 07700) != 0)
      return Fail(SysFail("chmod", path, errno));
    dir = std::move(next);
  }
  return dir;
}

Result<> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Placed next to the target because rename is atomic only within one file system.
  std::string tmp = path + ".tmp.XXXXXX";
  // mkostemp fills in the X characters in tmp itself and creates the file with mode 0600, so
  // others cannot open it before fchmod.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return Fail(SysFail("create temporary file for", path, errno));
  // Receives errno as an argument, since unlink could overwrite it before the message is built.
  auto fail = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return Fail(SysFail(op, path, err));
  };
  if (auto w = WriteAll(fd.Get(), content); !w) {
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("write " + path, w.error()));
  }
  if (::fchmod(fd.Get(), mode) != 0) return fail("chmod", errno);
  // Must come before the rename, or a crash could leave path naming a file whose data never
  // reached the disk.
  if (::fsync(fd.Get()) != 0) return fail("fsync", errno);
  // Release gives up ownership, so the destructor does not close the descriptor a second time.
  if (::close(fd.Release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. Its result is not reported, because the new content is
  // already in place by then.
  if (dfd) ::fsync(dfd.Get());
  return {};
}

}  // namespace orrery
