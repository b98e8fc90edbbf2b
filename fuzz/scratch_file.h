// A scratch directory for targets whose parser reads a file: each input is
// written to a file there before the parser runs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// The directory, made once per process; also the test root that fixed system
// paths are redirected into.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/orrery-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    ::setenv("ORRERY_TEST_ROOT", tmpl, 1);
    return std::string(tmpl);
  }();
  return dir;
}

// Writes data to ScratchDir()/rel (its directories must exist) and returns
// the full path.
inline std::string WriteScratch(const std::string& rel, std::string_view data) {
  std::string path = ScratchDir() + "/" + rel;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
  return path;
}

}  // namespace fuzz
