// The download cache of the cloud service and its periodic cleaning. Cached
// files are named so that the text after their last "." is their creation
// time in Unix nanoseconds; the cleaning pass deletes those older than the
// cleaning cycle and never touches directories or files without such a
// stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace orrery::cloud {

// Where downloads are staged: $XDG_CACHE_HOME/orrery/terncloud (else
// $HOME/.cache/orrery/terncloud) when the CacheDir setting is empty, the
// default; otherwise <CacheDir>-<uid of $USER>, or -<$USER> when the user is
// unknown. Either way the directories below it are private (0700, this
// user's, checked at every download).
std::string TernCloudCacheDir();

// Creates dir with all its parents (mode 0777 before the umask) when missing.
Result<> MakeDir(const std::string& dir);

// One cleaning pass over dir: files stamped at or before now minus
// max_age_hours are deleted.
void DoClear(const std::string& dir, std::int64_t max_age_hours,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace orrery::cloud
