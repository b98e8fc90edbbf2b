/*
 * Prefixes a path in one of a few system trees with the root named in the environment, which is
 * read again on each call.
 */
#include "base/paths.h"

#include <array>
#include <cstdlib>

namespace orrery {
namespace {

bool Redirectable(std::string_view path) {
  static constexpr std::array<std::string_view, 5> kTrees = {"/etc/", "/usr/share/", "/var/",
                                                             "/sys/", "/dev/"};
  for (auto tree : kTrees) {
    // "/etc" itself matches without the trailing slash, while "/etcetera" matches neither form.
    if (path.starts_with(tree) || path == tree.substr(0, tree.size() - 1)) return true;
  }
  return path == "/proc/cpuinfo" || path == "/proc/meminfo";
}

}  // namespace

std::string SystemPath(std::string_view path) {
  const char* root = std::getenv("ORRERY_TEST_ROOT");
  if (root == nullptr || *root == '\0' || !Redirectable(path)) return std::string(path);
  // The path brings its own leading slash: root "/tmp/r/" and "/etc/hosts" give
  // "/tmp/r/etc/hosts".
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(path);
  return out;
}

}  // namespace orrery
