/*
 * Exercises the switch record with a temporary home directory, a fixed session and a whitelist
 * installed by hand. Most cases go through one helper that decodes JSON items, installs them and
 * refreshes, then compare the state in memory with the file on disk and with the messages left in
 * the task channel. That channel is shared by the process, so the fixture empties it before and
 * after each test.
 */
#include "cloud/switcher.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_test_util.h"
#include "test_util.h"

namespace orrery::cloud {
namespace {

using testing::DrainTaskChannel;
using testing::FixedSession;
using testing::SettingsRoot;

class SwitcherTest : public ::testing::Test {
 protected:
  SwitcherTest() : sw_(home_.path(), [this] { return sess_.NexusID(); }) { DrainTaskChannel(); }
  ~SwitcherTest() override { DrainTaskChannel(); }

  std::string FilePath() const { return SwitcherFilePath(home_.path(), sess_.nexus_id); }
  nlohmann::json FileJSON() const { return nlohmann::json::parse(test::ReadFile(FilePath())); }

  // Installs a whitelist (as a decoded server answer) and refreshes.
  void RefreshWith(const std::vector<nlohmann::json>& items) {
    // Both maps are filled as a pair: Path leads from application id to binary path, and List from
    // binary path to the item. The refresh walks List, so switches are keyed by binary path.
    WhiteList::Maps maps;
    for (const auto& v : items) {
      WhiteItem item;
      ASSERT_TRUE(DecodeWhiteItem(v, item));
      maps.Path[item.AppID] = item.BinPath;
      maps.List[item.BinPath] = item;
    }
    list_.Install(maps);
    RefreshSwitcher(sw_, &sess_, list_);
  }

  // Both commands are allowed to run, though they differ in the case of their output; this
  // separates "may run" from "passed".
  SettingsRoot settings_{"CheckShellAllowList = echo true\nCheckShellAllowList = echo True\n"};
  test::TempDir home_;
  FixedSession sess_;
  // The callback just fails, since these tests put content into the list through Install.
  WhiteList list_{
      [](const std::string&, const OsInfo&) -> Result<std::string> { return Fail("unused"); }};
  // Has to stay below home_, because members are built in declaration order and the constructor
  // needs its path. The callback reads sess_ at each write, so a test can change the account
  // midway.
  Switcher sw_;
};

TEST_F(SwitcherTest, MainSwitchGatesEveryApplication) {
  RefreshWith(
      {{{"name", "notes"}, {"appid", "a1"}, {"path", "/usr/bin/notes"}, {"show_switcher", true}}});

  // Off: applications can neither be read nor changed.
  auto r = sw_.Enable("/usr/bin/notes", true);
  // The main switch is off by default in a new Switcher, so the call fails before the name is
  // looked up.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kMainSwitchOff);
  EXPECT_FALSE(sw_.IsEnabled("enabled"));
  EXPECT_FALSE(sw_.IsEnabled("/usr/bin/notes"));

  // The main switch changes once; a repeated value is no change.
  EXPECT_EQ(sw_.Enable("enabled", true).value(), true);
  EXPECT_EQ(sw_.Enable("enabled", true).value(), false);
  EXPECT_TRUE(sw_.IsEnabled("enabled"));

  EXPECT_EQ(sw_.Enable("/usr/bin/notes", true).value(), true);
  EXPECT_EQ(sw_.Enable("/usr/bin/notes", true).value(), false);
  EXPECT_TRUE(sw_.IsEnabled("/usr/bin/notes"));
  // Unknown applications change nothing and read as off.
  EXPECT_EQ(sw_.Enable("/usr/bin/other", true).value(), false);
  EXPECT_FALSE(sw_.IsEnabled("/usr/bin/other"));

  // Main switch off again hides the application's state without losing it.
  EXPECT_EQ(sw_.Enable("enabled", false).value(), true);
  EXPECT_FALSE(sw_.IsEnabled("/usr/bin/notes"));
  // The file is read because IsEnabled would report false either way; only the stored entry shows
  // that the choice survived.
  EXPECT_EQ(FileJSON()["appEnabled"]["/usr/bin/notes"]["enable"], true);
  EXPECT_EQ(FileJSON()["enabled"], false);
}

TEST_F(SwitcherTest, FileIsWrittenOnlyAfterAChangeWithItsModes) {
  sw_.Load(sess_.nexus_id);
  // The store reports success without writing, because a load leaves nothing marked as changed.
  ASSERT_TRUE(sw_.StoreSwitcher());
  EXPECT_FALSE(std::filesystem::exists(FilePath())) << "nothing changed, nothing written";

  ASSERT_TRUE(sw_.Enable("enabled", true));
  struct stat st;
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  // The mask 0022 takes away write permission for group and others, which 0644 does not grant, so
  // the expected mode is still 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~0022u);
  const std::string dir = std::filesystem::path(FilePath()).parent_path();
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The exact text is compared: no whitelist was installed, so appEnabled must be absent rather
  // than empty.
  EXPECT_EQ(test::ReadFile(FilePath()), R"({"lastSyncTime":0,"enabled":true})");

  ASSERT_TRUE(sw_.SetLastSyncTime(1700000000));
  EXPECT_EQ(FileJSON()["lastSyncTime"], 1700000000);
}

TEST_F(SwitcherTest, LoadUsesWhatDecodes) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool enabled;
    std::int64_t last;
    std::size_t apps;
  } cases[] = {
      {"missing file", std::nullopt, false, 0, 0},
      {"not json", "{\"enabled\":true,", false, 0, 0},
      {"not an object", "[1,2]", false, 0, 0},
      {"whole",
       R"({"lastSyncTime":42,"enabled":true,"appEnabled":{"/a":{"name":"a","enable":true,"show":true}}})",
       true, 42, 1},
      // A member of the wrong kind is skipped; the rest still counts.
      {"wrong kind", R"({"lastSyncTime":"soon","enabled":true,"appEnabled":{"/a":{"name":"a"}}})",
       true, 0, 1},
      {"fractional time", R"({"lastSyncTime":1.5,"enabled":true})", true, 0, 0},
      {"keys in other case", R"({"LASTSYNCTIME":7,"Enabled":true})", true, 7, 0},
  };
  // One switcher serves all cases in turn, so they also show that a load replaces everything:
  // "whole" leaves a time of 42, and "wrong kind" after it must read 0.
  for (const auto& c : cases) {
    // Without this the missing-file case, or a later one, could read a file left behind earlier.
    std::filesystem::remove(FilePath());
    // Write takes a path relative to the home directory, so the home prefix and the slash after it
    // are cut off: for "/tmp/x" that is 6 + 1 characters, leaving ".config/...".
    if (c.file) home_.Write(FilePath().substr(home_.path().size() + 1), *c.file);
    sw_.Load(sess_.nexus_id);
    EXPECT_EQ(sw_.Enabled(), c.enabled) << c.name;
    EXPECT_EQ(sw_.LastSyncTm(), c.last) << c.name;
    EXPECT_EQ(sw_.Apps().size(), c.apps) << c.name;
  }
}

TEST_F(SwitcherTest, RefreshBuildsDisplayDataFromTheWhitelist) {
  // Must be set before the refresh, which reads the variable on each call.
  test::ScopedEnv lang("LANGUAGE", "zh_CN");
  // The check command of "clock" would create this file, so its absence proves that the command
  // was not run at all, not merely that its answer was ignored.
  const std::string marker = home_.path() + "/ran";
  const std::string desktop =
      home_.Write("notes.desktop", "[Desktop Entry]\nName=Notes\nName[zh_CN]=笔记\n");
  const std::string untranslated = home_.Write("paint.desktop", "[Desktop Entry]\nName=Paint\n");
  RefreshWith({
      {{"name", "notes"},
       {"appid", "a1"},
       {"path", "/usr/bin/notes"},
       {"lang_path", desktop},
       {"show_switcher", true},
       {"icon_path", "notes.png"}},
      {{"name", "paint"},
       {"appid", "a2"},
       {"path", "/usr/bin/paint"},
       {"lang_path", untranslated},
       {"show_switcher", true},
       {"check_shell", "echo true"}},
      {{"name", "éditeur"},
       {"appid", "a3"},
       {"path", "/usr/bin/editor"},
       {"show_switcher", true},
       {"check_shell", "echo True"}},
      {{"name", "clock"},
       {"appid", "a4"},
       {"path", "/usr/bin/clock"},
       {"show_switcher", true},
       {"check_shell", "touch " + marker + "; echo true"}},
      {{"name", "hidden"}, {"appid", "a5"}, {"path", "/usr/bin/hidden"}, {"show_switcher", false}},
  });

  auto apps = sw_.Apps();
  ASSERT_EQ(apps.size(), 5u);
  // No check command is given for this item, and it is shown: an empty check passes.
  EXPECT_EQ(apps["/usr/bin/notes"], (appState{"笔记", "notes", false, true, "notes.png"}));
  // The desktop file has no zh_CN name, so its plain Name is used.
  EXPECT_EQ(apps["/usr/bin/paint"], (appState{"Paint", "paint", false, true, ""}));
  // The first letter takes two bytes in UTF-8, so raising it needs whole characters rather than
  // single bytes.
  EXPECT_EQ(apps["/usr/bin/editor"].DisplayName, "Éditeur");
  // This command is on the allow list, so it is the printed word that fails: "True" is not
  // accepted for "true".
  EXPECT_FALSE(apps["/usr/bin/editor"].Show) << "check printed True";
  EXPECT_FALSE(apps["/usr/bin/clock"].Show) << "check not in the allow list";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a check outside the allow list ran";
  EXPECT_FALSE(apps["/usr/bin/hidden"].Show);

  // The dump lists only shown applications.
  ASSERT_TRUE(sw_.Enable("enabled", true));
  auto dump = nlohmann::json::parse(sw_.Bytes().value());
  EXPECT_EQ(dump["enabled"], true);
  // Of the five items, editor and clock fail their check and hidden asks not to be shown, which
  // leaves two.
  EXPECT_EQ(dump["apps"].size(), 2u);
  EXPECT_TRUE(dump["apps"].contains("/usr/bin/notes"));
  EXPECT_TRUE(dump["apps"].contains("/usr/bin/paint"));

  // Each refresh announces itself for the account.
  bool announced = false;
  for (const auto& m : DrainTaskChannel()) {
    if (m.IType == core::MsgRefreshSwitcher) {
      announced = std::get<std::string>(m.Data) == "nexus-1";
    }
  }
  EXPECT_TRUE(announced);
}

TEST_F(SwitcherTest, RemovedApplicationsLeaveTheFileAndReturnSwitchedOff) {
  const nlohmann::json notes = {
      {"name", "notes"}, {"appid", "a1"}, {"path", "/usr/bin/notes"}, {"show_switcher", true}};
  const nlohmann::json paint = {
      {"name", "paint"}, {"appid", "a2"}, {"path", "/usr/bin/paint"}, {"show_switcher", true}};
  RefreshWith({notes, paint});
  // ASSERT_TRUE on the result tests only that the call succeeded, not the bool it carries.
  ASSERT_TRUE(sw_.Enable("enabled", true));
  ASSERT_TRUE(sw_.Enable("/usr/bin/notes", true));
  ASSERT_TRUE(sw_.Enable("/usr/bin/paint", true));

  // Installing a list without notes removes its entry and its Enable, while paint finds its old
  // entry and stays on.
  RefreshWith({paint});
  EXPECT_FALSE(FileJSON()["appEnabled"].contains("/usr/bin/notes"));
  EXPECT_EQ(FileJSON()["appEnabled"]["/usr/bin/paint"]["enable"], true) << "kept across refresh";

  // No old entry exists for notes any more, so it comes back switched off although the user had it
  // on before.
  RefreshWith({notes, paint});
  EXPECT_FALSE(sw_.IsEnabled("/usr/bin/notes"));
  EXPECT_EQ(FileJSON()["appEnabled"]["/usr/bin/notes"]["enable"], false);
}

TEST_F(SwitcherTest, WithoutASessionApplicationsAreOnlyForgottenInMemory) {
  RefreshWith({{{"name", "notes"}, {"appid", "a1"}, {"path", "/usr/bin/notes"}}});
  // Kept as text and compared byte by byte below, since forgetting the applications must not touch
  // the file.
  const std::string before = test::ReadFile(FilePath());
  ASSERT_FALSE(sw_.Apps().empty());
  DrainTaskChannel();

  for (const char* why : {"none", "nexus"}) {
    RefreshWith({{{"name", "notes"}, {"appid", "a1"}, {"path", "/usr/bin/notes"}}});
    if (std::string(why) == "none") {
      sess_.token_error = "none";
    } else {
      sess_.token_error.clear();
      sess_.nexus_id.clear();
    }
    // Emptied right before the call under test, so a message found afterwards can only come from
    // that call.
    DrainTaskChannel();
    RefreshSwitcher(sw_, &sess_, list_);
    EXPECT_TRUE(sw_.Apps().empty()) << why;
    for (const auto& m : DrainTaskChannel()) EXPECT_NE(m.IType, core::MsgRefreshSwitcher) << why;
    // Restored before the comparison because FilePath builds the name from it; an empty identifier
    // would point to another file.
    sess_.nexus_id = "nexus-1";
    EXPECT_EQ(test::ReadFile(FilePath()), before) << why;
  }
}

TEST_F(SwitcherTest, LoadSwitcherFollowsTheAccount) {
  // With an empty home the helper returns "/.config/..."; dropping the first character makes it
  // relative to the test's home directory.
  home_.Write(
      SwitcherFilePath("", "nexus-2").substr(1),
      R"({"lastSyncTime":99,"enabled":true,"appEnabled":{"/usr/bin/gone":{"enable":true}}})");
  sess_.nexus_id = "nexus-2";
  // With nothing whitelisted, the refresh has to drop the application that the file still lists.
  list_.Install({});
  EXPECT_EQ(loadSwitcher(sw_, &sess_, list_), 99);
  EXPECT_TRUE(sw_.Enabled());
  EXPECT_TRUE(sw_.Apps().empty()) << "not in the whitelist";

  // This account has no file, so the time of 99 and the enabled main switch of the previous
  // account must not show through.
  sess_.nexus_id = "nexus-3";
  EXPECT_EQ(loadSwitcher(sw_, &sess_, list_), 0);
  EXPECT_FALSE(sw_.Enabled());
}

TEST_F(SwitcherTest, NamesThatAreNotUtf8StillEncode) {
  WhiteList::Maps maps;
  WhiteItem item;
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, the "a" of "app" would become part of the second escape.
  item.Name =
      "\xff\xfe"
      "app";
  // The item is put into the list directly instead of through RefreshWith, so the raw bytes do not
  // pass through JSON first.
  item.BinPath = "/usr/bin/bad";
  item.ShowSwitcher = true;
  maps.List[item.BinPath] = item;
  list_.Install(maps);
  RefreshSwitcher(sw_, &sess_, list_);
  // In memory the bytes stay as they are; the first one has no upper case, so raising the first
  // letter changes nothing.
  EXPECT_EQ(sw_.Apps()["/usr/bin/bad"].DisplayName,
            "\xff\xfe"
            "app");
  auto file = FileJSON();
  // Each of the two invalid bytes becomes its own U+FFFD, which is the three bytes ef bf bd, so
  // two bytes turn into six.
  EXPECT_EQ(file["appEnabled"]["/usr/bin/bad"]["name"],
            "\xef\xbf\xbd\xef\xbf\xbd"
            "app");
  ASSERT_TRUE(sw_.Enable("enabled", true));
  // The item is shown, so the dump has to encode the same bytes as the file.
  EXPECT_TRUE(sw_.Bytes().has_value());
}

}  // namespace
}  // namespace orrery::cloud
