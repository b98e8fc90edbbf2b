// Whole-file reads and the one atomic write of every state file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace orrery {

// The whole content of a file. Fails with the system's text (for example
// "open /x: No such file or directory"); a file larger than max_size fails
// with "file too large". IsNotExist tells a missing file apart.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_size = 64 * 1024 * 1024);
bool IsNotExist(const Error& e);

// The entry names of a directory ("." and ".." excluded), sorted by byte value.
Result<std::vector<std::string>> ListDir(const std::string& dir);

// Creates dir and its missing parents with mode; an existing directory is
// success, an existing non-directory a failure. Failure texts carry the
// system's text ("mkdir /a/b: Permission denied").
Result<> MakeDirs(const std::string& dir, mode_t mode = 0755);

// Opens, making what is missing, the directory root and below it each of
// parts in turn as this user's private directories, and returns the
// innermost one's descriptor. Each is made 0700 and opened without
// following a link; each, made now or found, must be a directory owned by
// this user that no other user may write (group or other read and search
// bits on an own directory are taken away). The parents of root are made
// as by MakeDirs(..., 0700) and not checked. A directory that fails a check
// fails the call: "<path> is not a private directory: <why>".
Result<UniqueFd> OpenPrivateDir(const std::string& root, const std::vector<std::string>& parts);

// Replaces path with content so that a reader sees either the old or the
// new content, never a part: a temporary file in the same directory is
// written, given mode, flushed to disk, renamed over path, and the directory
// is flushed. On any failure path is left as it was and the temporary file
// is removed. The directory must exist.
Result<> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0644);

}  // namespace orrery
