// The module switches and their file, through the manager's operations.
#include "sync/switcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "sync/manager_switch.h"
#include "test_util.h"

namespace orrery::sync {
namespace {

constexpr const char* kAllOff =
    R"({"enabled":false,"appearance":false,"background":false,"dock":false,"launcher":false,)"
    R"("network":false,"peripherals":false,"power":false,"screen_edge":false,"screensaver":false,)"
    R"("audio":false,"updater":false})";

class ManagerSwitchTest : public ::testing::Test {
 protected:
  std::string FileOf(std::int64_t uid) const { return SwitcherFilePath(home_.path(), uid); }
  void WriteSwitchFile(std::int64_t uid, const std::string& content) {
    home_.Write(".config/orrery/orrery-sync-daemon/switcher-" + std::to_string(uid) + ".json",
                content);
  }
  bool Exists(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  test::TempDir home_;
  std::atomic<std::int64_t> uid_{42};
  ManagerSwitch sw_{home_.path(), [this] { return uid_.load(); }};
};

TEST_F(ManagerSwitchTest, AccountWithoutAFileHasEverySwitchOff) {
  EXPECT_EQ(sw_.localSwitcherFile(),
            home_.path() + "/.config/orrery/orrery-sync-daemon/switcher-42.json");
  EXPECT_EQ(sw_.SwitcherDump().value(), kAllOff);
  EXPECT_EQ(sw_.SwitcherMap().value(), kAllOff);
  for (auto name : Switcher::kNames) EXPECT_FALSE(sw_.SwitcherGet(name)) << name;
  EXPECT_FALSE(Exists(sw_.localSwitcherFile()));
}

TEST_F(ManagerSwitchTest, SetWritesOnceAndOnlyOnChange) {
  auto r = sw_.SwitcherSet("dock", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  const std::string path = sw_.localSwitcherFile();
  auto json = nlohmann::ordered_json::parse(test::ReadFile(path));
  EXPECT_EQ(json["dock"], true);
  EXPECT_EQ(json.size(), 12u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((home_.path() + "/.config/orrery").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The same call again changes nothing and leaves the file alone: a file
  // edited since stays as it is.
  WriteSwitchFile(42, "edited");
  r = sw_.SwitcherSet("dock", true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(test::ReadFile(path), "edited");
  EXPECT_TRUE(sw_.SwitcherGet("dock"));

  // Not a switch: fails naming it, set and file unchanged.
  r = sw_.SwitcherSet("foo", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid Switcher name: foo");
  EXPECT_FALSE(sw_.SwitcherGet("foo"));
  EXPECT_EQ(test::ReadFile(path), "edited");

  // The next change writes the whole set in table order.
  ASSERT_TRUE(sw_.SwitcherSet("enabled", true).value());
  EXPECT_EQ(test::ReadFile(path),
            R"({"enabled":true,"appearance":false,"background":false,"dock":true,)"
            R"("launcher":false,"network":false,"peripherals":false,"power":false,)"
            R"("screen_edge":false,"screensaver":false,"audio":false,"updater":false})");
}

TEST_F(ManagerSwitchTest, LoadFollowsTheSignedInAccount) {
  struct Case {
    std::string name;
    std::string content;  // empty: no file
    std::vector<std::string> on;
  };
  const std::vector<Case> cases = {
      {"no file", "", {}},
      {"master switch only", R"({"enabled":true})", {"enabled"}},
      {"unknown names ignored, case folded", R"({"Dock":true,"foo":true,"power":false})", {"dock"}},
      {"damaged part-way keeps what came before",
       R"({"enabled":true,"audio":true,"dock":tru)",
       {"enabled", "audio"}},
      {"wrong kinds skipped",
       R"({"enabled":"yes","power":true,"audio":{"x":true},"dock":null})",
       {"power"}},
      {"not an object", R"([true])", {}},
      {"nested too deep", R"({"enabled":true,"x":)" + std::string(20000, '[') + "]}", {"enabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uid_ = 7;
    const std::string path = FileOf(7);
    ::unlink(path.c_str());
    if (!c.content.empty()) WriteSwitchFile(7, c.content);
    sw_.loadSwitcher();
    for (auto name : Switcher::kNames) {
      const bool want = std::find(c.on.begin(), c.on.end(), name) != c.on.end();
      EXPECT_EQ(sw_.SwitcherGet(name), want) << name;
    }
    // Loading is not a change: nothing is written back.
    EXPECT_EQ(Exists(path), !c.content.empty());
  }

  // Nobody signed in: user 0's file in the same directory.
  uid_ = 0;
  EXPECT_EQ(sw_.localSwitcherFile(), FileOf(0));
  sw_.loadSwitcher();
  ASSERT_TRUE(sw_.SwitcherSet("network", true).value());
  EXPECT_TRUE(Exists(home_.path() + "/.config/orrery/orrery-sync-daemon/switcher-0.json"));
}

TEST_F(ManagerSwitchTest, AFailedWriteKeepsTheChangeInMemory) {
  // A directory where the file should be makes the rename fail.
  ASSERT_EQ(::mkdir((home_.path() + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_.path() + "/.config/orrery").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_.path() + "/.config/orrery/orrery-sync-daemon").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(FileOf(42).c_str(), 0755), 0);
  EXPECT_FALSE(sw_.SwitcherSet("power", true));
  EXPECT_TRUE(sw_.SwitcherGet("power"));
  // Nothing half-written is left beside it.
  EXPECT_EQ(ListDir(home_.path() + "/.config/orrery/orrery-sync-daemon").value(),
            std::vector<std::string>{"switcher-42.json"});
}

// Changes made at once from many threads all reach the file: whichever
// write comes last was encoded after every change before it.
TEST_F(ManagerSwitchTest, ConcurrentChangesAllReachTheFile) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < Switcher::kNames.size(); ++i) {
    threads.emplace_back([this, i] {
      // Each name set twice from two threads: one changes, one does not.
      (void)sw_.SwitcherSet(Switcher::kNames[i], true);
    });
    threads.emplace_back([this, i] { (void)sw_.SwitcherSet(Switcher::kNames[i], true); });
  }
  for (auto& t : threads) t.join();
  auto json = nlohmann::json::parse(test::ReadFile(sw_.localSwitcherFile()));
  for (auto name : Switcher::kNames) EXPECT_EQ(json[std::string(name)], true) << name;
}

// A reload (every login-state or profile change) while the control center
// sets switches loses none of them, in memory or in the file.
TEST_F(ManagerSwitchTest, ChangesDuringReloadsAreKept) {
  std::atomic<bool> done{false};
  std::thread reloader([this, &done] {
    while (!done) sw_.loadSwitcher();
  });
  for (auto name : Switcher::kNames) ASSERT_TRUE(sw_.SwitcherSet(name, true));
  done = true;
  reloader.join();
  sw_.loadSwitcher();
  for (auto name : Switcher::kNames) EXPECT_TRUE(sw_.SwitcherGet(name)) << name;
}

TEST(Switcher, FixedCopiesTheOtherSet) {
  Switcher a, b;
  ASSERT_TRUE(b.Enable("dock", true));
  ASSERT_TRUE(a.Enable("audio", true));
  a.Fixed(b);
  EXPECT_EQ(a.Bytes().value(), b.Bytes().value());
  EXPECT_TRUE(a.IsEnabled("dock"));
  EXPECT_FALSE(a.IsEnabled("audio"));
}

}  // namespace
}  // namespace orrery::sync
