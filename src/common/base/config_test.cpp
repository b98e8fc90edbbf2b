/*
 * Checks the settings parser on literal INI text, then the file lookup on a temporary root, and
 * last the settings file in the source tree. The parser tests need no files and share no state.
 * The lookup test goes through the process-wide record, so its steps depend on their order. One
 * further test covers how the text of a log level maps to the logger's levels.
 */
#include "base/config.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "test_util.h"

namespace orrery::config {
namespace {

// The keys mix upper and lower case on purpose, and the section is written [TernCloud], to show
// that neither has to match in case.
TEST(TernCloudConf, ParsesEveryKeyWithoutRegardToCase) {
  auto c = ParseTernCloudConf(R"(
[TernCloud]
server =  https://cloud.example.test
CLIENTID = client-1
Scope = base  profile	sync
state = st
CacheDir = /tmp/cache
ClearCycle = 24
whitelistcycle = 60
MsgPullCycle = 300
LogLevel =  DEBUG
AccessTokenKey = 0123456789abcdef0123456789abcdef
CheckShellAllowList = /usr/bin/test -x /bin/sh && echo true ; echo done
CheckShellAllowList = /bin/echo true # not a comment
    /usr/bin/printf 'a b'
[other]
Server = ignored
)");
  EXPECT_EQ(c.TernCloudServerAddr, "https://cloud.example.test");
  EXPECT_EQ(c.TernCloudClientID, "client-1");
  // The input separates the scopes by two blanks and by a tab, and neither yields an empty
  // element.
  EXPECT_EQ(c.TernCloudScope, (std::vector<std::string>{"base", "profile", "sync"}));
  EXPECT_EQ(c.TernCloudState, "st");
  EXPECT_EQ(c.TernCloudCacheDir, "/tmp/cache");
  EXPECT_EQ(c.TernCloudClearCycle, 24);
  EXPECT_EQ(c.TernCloudWhiteCycle, 60);
  EXPECT_EQ(c.TernCloudMsgPullCycle, 300);
  // The input has two blanks before DEBUG, and the value arrives without them although OnEntry
  // does not trim this key itself. Its upper case is kept.
  EXPECT_EQ(c.LogLevel, "DEBUG");
  EXPECT_EQ(c.AccessTokenKey, "0123456789abcdef0123456789abcdef");
  // The values keep their semicolon, hash sign and quotes, so none of these starts a comment or
  // ends a value for this key. The third entry comes from the indented line, which has no key of
  // its own.
  EXPECT_EQ(c.CheckShellAllowList,
            (std::vector<std::string>{"/usr/bin/test -x /bin/sh && echo true ; echo done",
                                      "/bin/echo true # not a comment", "/usr/bin/printf 'a b'"}));
}

// Indentation makes a continuation only below the list key, and there only
// for lines that do not read as a key of their own.
TEST(TernCloudConf, IndentedKeysAreKeys) {
  // The line with A=1 contains an equals sign yet has to stay a list entry, whereas the equally
  // indented MsgPullCycle line has to end the list. The stray text below MsgPullCycle must change
  // neither that number nor the list, and the last line uses a colon as its separator.
  auto c = ParseTernCloudConf(
      "[terncloud]\n"
      "  Server = https://cloud.example.test\n"
      "  ClientID = client-1\n"
      "\tClearCycle = 24\n"
      "  CheckShellAllowList = /bin/true\n"
      "      /usr/bin/test -x /bin/sh\n"
      "      /usr/bin/env A=1 /bin/true\n"
      "  MsgPullCycle = 300\n"
      "    stray text under a plain key\n"
      "  LogLevel: debug\n");
  EXPECT_EQ(c.TernCloudServerAddr, "https://cloud.example.test");
  EXPECT_EQ(c.TernCloudClientID, "client-1");
  EXPECT_EQ(c.TernCloudClearCycle, 24);
  EXPECT_EQ(c.TernCloudMsgPullCycle, 300);
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.CheckShellAllowList,
            (std::vector<std::string>{"/bin/true", "/usr/bin/test -x /bin/sh",
                                      "/usr/bin/env A=1 /bin/true"}));
}

// Covers three ways a number can be unusable: no digits at all, digits followed by a letter, and
// an empty value. Keys that do not occur leave their fields empty.
TEST(TernCloudConf, MissingKeysAndBadNumbers) {
  auto c =
      ParseTernCloudConf("[terncloud]\nClearCycle = soon\nMsgPullCycle = 12x\nWhiteListCycle=\n");
  EXPECT_EQ(c.TernCloudClearCycle, 0);
  EXPECT_EQ(c.TernCloudMsgPullCycle, 0);
  EXPECT_EQ(c.TernCloudWhiteCycle, 0);
  EXPECT_TRUE(c.TernCloudServerAddr.empty());
  EXPECT_TRUE(c.TernCloudScope.empty());
  EXPECT_TRUE(c.CheckShellAllowList.empty());
}

// Unlike the cycle settings, a bad value here keeps the default instead of becoming 0, because 0
// has a meaning of its own for retention. The last case shows that the key counts only inside
// [sync].
TEST(TernCloudConf, SyncRetention) {
  const struct {
    const char* text;
    std::int64_t versions, days;
  } cases[] = {
      {"", 100, 30},
      {"[sync]\nKeepVersions = 20\nkeepdays=7\n", 20, 7},
      {"[SYNC]\nKeepVersions = 0\n", 0, 30},
      // Not a count: the default stays (a typo never turns pruning off).
      {"[sync]\nKeepVersions = -5\nKeepDays = a week\n", 100, 30},
      {"[terncloud]\nKeepVersions = 3\n", 100, 30},
  };
  for (const auto& c : cases) {
    auto conf = ParseTernCloudConf(c.text);
    // The input text is added to the message, since the loop would otherwise not tell which case
    // failed.
    EXPECT_EQ(conf.SyncKeepVersions, c.versions) << c.text;
    EXPECT_EQ(conf.SyncKeepDays, c.days) << c.text;
  }
}

// Matching ignores case, and text that names none of the four levels, including "fatal" and the
// empty string, falls back to info.
TEST(TernCloudConf, LevelMapping) {
  struct Case {
    const char* text;
    log::Level want;
  } cases[] = {{"debug", log::Level::kDebug}, {"DEBUG", log::Level::kDebug},
               {"Warn", log::Level::kWarn},   {"error", log::Level::kError},
               {"info", log::Level::kInfo},   {"verbose", log::Level::kInfo},
               {"", log::Level::kInfo},       {"fatal", log::Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(log::ParseLevel(c.text), c.want) << c.text;
}

TEST(TernCloudConf, FileFoundAsSettingsIniOrPlainSettings) {
  test::TempDir root;
  test::ScopedEnv env("ORRERY_TEST_ROOT", root.path());
  // Has to run before the first Write, while the temporary root still holds no settings file under
  // either name.
  EXPECT_FALSE(InitTernCloudConf().has_value());

  root.Write("usr/share/orrery-orreryid-daemon/settings/settings", "[terncloud]\nClientID=plain\n");
  auto plain = InitTernCloudConf();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->TernCloudClientID, "plain");

  // The plain file from the step before is still there, so reading "ini" now proves that
  // settings.ini is tried first.
  root.Write("usr/share/orrery-orreryid-daemon/settings/settings.ini",
             "[terncloud]\nClientID=ini\n");
  auto ini = InitTernCloudConf();
  ASSERT_TRUE(ini.has_value());
  EXPECT_EQ((*ini)->TernCloudClientID, "ini");
  // Get returns the record stored by the latest InitTernCloudConf, so this also shows that a
  // second load replaces the first.
  EXPECT_EQ(Get()->TernCloudClientID, "ini");
}

// Ties the shipped file to the parser: a key renamed on one side only would leave its field empty
// or 0 and fail here. The list of allowed commands and the log level are not checked.
TEST(TernCloudConf, PackagedFileHasEveryKey) {
  auto text = test::ReadFile(std::string(ORRERY_SOURCE_DIR) + "/data/settings.ini");
  auto c = ParseTernCloudConf(text);
  EXPECT_FALSE(c.TernCloudServerAddr.empty());
  EXPECT_FALSE(c.TernCloudClientID.empty());
  EXPECT_FALSE(c.TernCloudScope.empty());
  EXPECT_FALSE(c.TernCloudState.empty());
  EXPECT_TRUE(c.TernCloudCacheDir.empty());  // below the user's cache directory
  EXPECT_GT(c.TernCloudClearCycle, 0);
  EXPECT_GT(c.TernCloudWhiteCycle, 0);
  EXPECT_GT(c.TernCloudMsgPullCycle, 0);
  EXPECT_EQ(c.AccessTokenKey.size(), 32u);
  // These equal the built-in defaults, so they hold whether the file names the two keys or leaves
  // them out.
  EXPECT_EQ(c.SyncKeepVersions, 100);
  EXPECT_EQ(c.SyncKeepDays, 30);
}

}  // namespace
}  // namespace orrery::config
