/*
 * Runs cleaning passes over scratch directories and then checks on disk what was kept and what was
 * deleted. Age is set through the file name alone: Stamp turns a chosen instant into the suffix
 * that DoClear reads back, so no test has to wait or alter file times. The last test covers the
 * directory name instead, built from the CacheDir setting and $USER.
 */
#include "cloud/cache_clear.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cloud/cloud_test_util.h"
#include "test_util.h"

namespace orrery::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// An instant two seconds after the epoch gives "2000000000".
std::string Stamp(system_clock::time_point t) {
  return std::to_string(duration_cast<nanoseconds>(t.time_since_epoch()).count());
}

TEST(DoClear, DeletesStampedFilesOlderThanTheCycle) {
  test::TempDir tmp;
  const std::string dir = tmp.path() + "/cache";
  // One clock reading serves the stamps and the pass, which puts the edge file exactly on the
  // cut-off rather than a little before it.
  const auto now = system_clock::now();
  const std::string old_file = tmp.Write("cache/app/report.pdf." + Stamp(now - hours(25)), "x");
  const std::string edge_file = tmp.Write("cache/edge." + Stamp(now - hours(24)), "x");
  const std::string young_file =
      tmp.Write("cache/app/deep/photo.jpg." + Stamp(now - hours(23)), "x");
  const std::string plain_file = tmp.Write("cache/notes.txt", "x");
  const std::string no_dot = tmp.Write("cache/README", "x");
  // A sign is accepted as part of the number, so "-5" means five nanoseconds before 1970 and is
  // long past the cut-off. The leading space in " 1" makes it no stamp, and that file stays.
  const std::string signed_old = tmp.Write("cache/signed.+" + Stamp(now - hours(30)), "x");
  const std::string negative = tmp.Write("cache/neg.-5", "x");
  const std::string spaced = tmp.Write("cache/space. 1", "x");
  // A directory whose name looks stamped is never deleted, nor is its
  // young content.
  const std::string old_dir = dir + "/folder." + Stamp(now - hours(48));
  fs::create_directories(old_dir);
  // Write takes a path relative to the scratch root, hence the root and its slash are cut off
  // first.
  const std::string inside = tmp.Write(old_dir.substr(tmp.path().size() + 1) + "/keep.txt", "x");
  // A link is removed itself; its target outside the cache stays.
  const std::string outside = tmp.Write("outside." + Stamp(now - hours(48)), "x");
  const std::string link = dir + "/link." + Stamp(now - hours(48));
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);

  DoClear(dir, 24, now);

  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(edge_file)) << "at the cut-off is old enough";
  EXPECT_TRUE(fs::exists(young_file));
  EXPECT_TRUE(fs::exists(plain_file));
  EXPECT_TRUE(fs::exists(no_dot));
  EXPECT_FALSE(fs::exists(signed_old));
  EXPECT_FALSE(fs::exists(negative));
  EXPECT_TRUE(fs::exists(spaced));
  EXPECT_TRUE(fs::is_directory(old_dir));
  EXPECT_TRUE(fs::exists(inside));
  // is_symlink looks at the link itself, so the answer does not depend on the target's survival.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
}

TEST(DoClear, CreatesAMissingCacheDirectory) {
  test::TempDir tmp;
  const std::string dir = tmp.path() + "/a/b/cache";
  DoClear(dir, 24);
  EXPECT_TRUE(fs::is_directory(dir));

  // A file in the way ends the pass quietly.
  const std::string blocked = tmp.Write("blocked", "x") + "/cache";
  DoClear(blocked, 24);
  EXPECT_FALSE(fs::exists(blocked));
}

TEST(DoClear, HugeCyclesDeleteNothing) {
  test::TempDir tmp;
  const std::string file = tmp.Write("cache/f." + Stamp(system_clock::now() - hours(1)), "x");
  // This many hours does not fit in 64-bit nanoseconds; a wrapped product could move the cut-off
  // past the file's stamp and delete it.
  DoClear(tmp.path() + "/cache", std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(fs::exists(file));
}

TEST(TernCloudCacheDir, PrefixDashUserId) {
  testing::SettingsRoot settings;
  {
    // root has uid 0, which gives the suffix "-0".
    test::ScopedEnv user("USER", "root");
    EXPECT_EQ(TernCloudCacheDir(), settings.path() + "/cache-0");
  }
  test::ScopedEnv user("USER", "no-such-user-here");
  EXPECT_EQ(TernCloudCacheDir(), settings.path() + "/cache-no-such-user-here");
}

}  // namespace
}  // namespace orrery::cloud
