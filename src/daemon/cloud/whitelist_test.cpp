/*
 * Exercises the whitelist from fetch to caller check. The fixture tests run the real call against
 * a local cloud server and a keyring, script particular answers and compare the list in memory
 * with the stored copy. The caller check needs neither, so it installs its maps directly and uses
 * a table as the path lookup. The last test reads the operating-system edition from a file under a
 * temporary root.
 */
#include "cloud/whitelist.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_test_util.h"
#include "devcloud.h"
#include "keyring/keyring.h"
#include "keyring_fixture.h"
#include "net/errno.h"

namespace orrery::cloud {
namespace {

using testing::FixedSession;
using testing::SettingsRoot;

devcloud::Answer Status(int status) {
  devcloud::Answer a;
  a.status = status;
  return a;
}
devcloud::Answer Body(std::string body) {
  devcloud::Answer a;
  a.body = std::move(body);
  return a;
}

// Leaves out icon_path and check_shell, so decoding these entries also covers absent members. The
// outer braces become a JSON object because each inner pair starts with a string.
nlohmann::json Item(const std::string& name, const std::string& appid, const std::string& path) {
  return {{"name", name},    {"appid", appid},       {"path", path},
          {"lang_path", ""}, {"msg_callback", "{}"}, {"show_switcher", true}};
}

// The whitelist against devcloud's cloud server and a real keyring.
class WhiteListTest : public ::testing::Test {
 protected:
  // The order matters: the settings need the URL of a started server, and a session can only be
  // opened for an account already added.
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    settings_.emplace("", "ClearCycle = 24\nWhiteListCycle = 60\nMsgPullCycle = 60\n",
                      cloud_.CloudURL());
    keyring_ = test::Keyring::Start();
    devcloud::Account alice;
    alice.username = "alice";
    alice.uid = 1001;
    alice.nexusid = "nx-alice";
    cloud_.AddAccount(alice);
    sess_.token = cloud_.OpenSession("alice").first;
  }

  devcloud::Server cloud_;
  std::optional<SettingsRoot> settings_;
  std::unique_ptr<test::Keyring> keyring_;
  FixedSession sess_;
  OsInfo os_{"nimo", "Professional", "20.1050"};
  // Built with the default call, so refreshes go over HTTP to the server above.
  WhiteList list_;
};

TEST_F(WhiteListTest, LaterEntriesWinAndTheCopyGoesToTheKeyring) {
  cloud_.SetWhitelist({Item("first", "a1", "/usr/bin/app"), Item("second", "a2", "/usr/bin/app"),
                       Item("other", "a3", "/usr/bin/other")});
  ASSERT_TRUE(list_.RefreshWhiteList(&sess_, &os_));

  auto maps = list_.Snapshot();
  ASSERT_EQ(maps.List.size(), 2u);
  // Indexing would insert a missing key, but only into this local snapshot; the size was asserted
  // first so that such an insert cannot hide a wrong count.
  EXPECT_EQ(maps.List["/usr/bin/app"].Name, "second");
  EXPECT_EQ(maps.Path["a1"], "/usr/bin/app");
  EXPECT_EQ(maps.Path["a2"], "/usr/bin/app");
  EXPECT_EQ(list_.PathOf("a3"), "/usr/bin/other");

  auto reqs = cloud_.RequestsTo("/cloud/api/v0/access/list");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("token"), sess_.token);
  EXPECT_EQ(reqs[0].Cookie("token"), sess_.token);
  EXPECT_EQ(reqs[0].Param("os_name"), "nimo");
  EXPECT_EQ(reqs[0].Param("os_edition"), "Professional");
  EXPECT_EQ(reqs[0].Param("os_version"), "20.1050");

  auto stored = keyring::Get(kWhiteListService, kWhiteListUser);
  ASSERT_TRUE(stored) << stored.error().Text();
  // The stored text must equal the list in memory, and decoding it must give back both maps,
  // including the a1 path whose own entry was replaced.
  EXPECT_EQ(*stored, list_.ToJSON());
  auto back = WhiteList::FromJSON(*stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->List, maps.List);
  EXPECT_EQ(back->Path, maps.Path);
}

TEST_F(WhiteListTest, FailedFetchesKeepThePreviousList) {
  cloud_.SetWhitelist({Item("notes", "a1", "/usr/bin/notes")});
  ASSERT_TRUE(list_.RefreshWhiteList(&sess_, &os_));
  const std::string before = list_.ToJSON();

  // Rows without a coded error only have to fail. "nothing listed" and "not found" get past the
  // fetch check and fail when their empty text is decoded, so no particular code is asked of them.
  struct Case {
    const char* name;
    devcloud::Answer answer;
    std::optional<Error> coded;  // the error expected, when coded
  } cases[] = {
      {"server error", Status(500), errno_::ErrNetworkFail},
      {"signed out", Status(401), errno_::ErrLoginExpired},
      {"nothing listed", Body(devcloud::FailBody(2004, "record not exist")), std::nullopt},
      {"not found", Status(404), std::nullopt},
      {"data not a list", Body(devcloud::OkBody({{"path", "/x"}})), std::nullopt},
      {"member of wrong kind", Body(devcloud::OkBody({{{"path", "/x"}, {"show_switcher", "yes"}}})),
       std::nullopt},
      {"body not json", Body("<html>"), std::nullopt},
  };
  // The list stays loaded with the notes entry throughout, so each row shows that its own failure
  // did not clear or replace it.
  for (const auto& c : cases) {
    cloud_.Script("GET", "/cloud/api/v0/access/list", c.answer);
    auto r = list_.RefreshWhiteList(&sess_, &os_);
    ASSERT_FALSE(r) << c.name;
    if (c.coded) {
      EXPECT_TRUE(r.error().Is(*c.coded)) << c.name << ": " << r.error().Text();
    }
    // Comparing the serialized form covers both maps at once.
    EXPECT_EQ(list_.ToJSON(), before) << c.name;
  }

  // An empty list from the server is a list like any other.
  cloud_.Script("GET", "/cloud/api/v0/access/list",
                Body(devcloud::OkBody(nlohmann::json::array())));
  // An empty array passes the array check, yields two empty maps and is installed, which replaces
  // the notes entry. This is what separates "no entries" from "no data" in the rows above.
  ASSERT_TRUE(list_.RefreshWhiteList(&sess_, &os_));
  EXPECT_TRUE(list_.Snapshot().List.empty());
}

// All three refusals happen before the call is made, which the empty request log at the end
// confirms.
TEST_F(WhiteListTest, RefreshNeedsASessionWithToken) {
  EXPECT_EQ(list_.RefreshWhiteList(nullptr, &os_).error().Text(), "input param nil");
  EXPECT_EQ(list_.RefreshWhiteList(&sess_, nullptr).error().Text(), "input param nil");
  sess_.token_error = "expired";
  EXPECT_TRUE(list_.RefreshWhiteList(&sess_, &os_).error().Is(errno_::ErrLoginExpired));
  EXPECT_TRUE(cloud_.RequestsTo("/cloud/api/v0/access/list").empty());
}

TEST_F(WhiteListTest, AttachFallsBackToTheKeyringCopy) {
  cloud_.SetWhitelist({Item("notes", "a1", "/usr/bin/notes")});
  // This successful refresh also writes the keyring copy that the next step depends on.
  ASSERT_TRUE(list_.Attach(&sess_, &os_));
  EXPECT_TRUE(list_.Find("/usr/bin/notes"));

  // A later process whose fetch fails starts from the stored copy.
  WhiteList restarted;
  cloud_.Script("GET", "/cloud/api/v0/access/list", Status(500));
  ASSERT_TRUE(restarted.Attach(&sess_, &os_));
  EXPECT_EQ(restarted.ToJSON(), list_.ToJSON());

  // Neither server nor copy: the keyring's error.
  ASSERT_TRUE(keyring::Delete(kWhiteListService, kWhiteListUser));
  WhiteList empty;
  cloud_.Script("GET", "/cloud/api/v0/access/list", Status(500));
  auto r = empty.Attach(&sess_, &os_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), keyring::kNotFound);
  EXPECT_TRUE(empty.Snapshot().List.empty());

  // A copy that does not decode is refused.
  ASSERT_TRUE(keyring::Set(kWhiteListService, kWhiteListUser, "{\"list\":[1]}"));
  cloud_.Script("GET", "/cloud/api/v0/access/list", Status(500));
  EXPECT_FALSE(empty.Attach(&sess_, &os_));
  EXPECT_TRUE(empty.Snapshot().List.empty());
}

TEST(CheckDbusSender, OnlyListedExecutablesPass) {
  FixedSession sess;
  WhiteList list;
  WhiteItem notes;
  ASSERT_TRUE(DecodeWhiteItem(Item("notes", "a1", "/usr/bin/notes"), notes));
  // The first inner list fills List, the second Path; only List is consulted by the caller check.
  list.Install({{{"/usr/bin/notes", notes}}, {{"a1", "/usr/bin/notes"}}});

  // Each of :1.2 to :1.4 differs from the listed path by one character: a trailing slash, a
  // capital letter, a trailing space. None may be normalized into a match. The empty path of :1.5
  // is a successful lookup that is simply not listed.
  std::map<std::string, Result<std::string>> exe = {
      {":1.1", "/usr/bin/notes"},
      {":1.2", "/usr/bin/notes/"},
      {":1.3", "/usr/bin/Notes"},
      {":1.4", "/usr/bin/notes "},
      {":1.5", ""},
      {":1.6", Fail("CheckSender get pid error")},
  };
  // Captures exe by reference, so the table must outlive the lookup. An unknown sender would throw
  // from at() rather than return an error.
  SenderLookup lookup = [&exe](const std::string& sender) { return exe.at(sender); };

  auto ok = list.CheckDbusSender(":1.1", &lookup, &sess);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->AppID, "a1");
  for (const char* refused : {":1.2", ":1.3", ":1.4", ":1.5"}) {
    auto r = list.CheckDbusSender(refused, &lookup, &sess);
    ASSERT_FALSE(r) << refused;
    EXPECT_TRUE(r.error().Is(errno_::ErrAccessForbidden)) << refused;
  }
  // A failed lookup comes back with its own text, not as access forbidden.
  EXPECT_EQ(list.CheckDbusSender(":1.6", &lookup, &sess).error().Text(),
            "CheckSender get pid error");

  EXPECT_TRUE(list.CheckDbusSender(":1.1", nullptr, &sess).error().Is(errno_::ErrParamInvalid));
  EXPECT_TRUE(list.CheckDbusSender(":1.1", &lookup, nullptr).error().Is(errno_::ErrParamInvalid));
  // The same sender passed above; now the token error wins because the session is checked before
  // the path is looked up.
  sess.token_error = "expired";
  EXPECT_TRUE(list.CheckDbusSender(":1.1", &lookup, &sess).error().Is(errno_::ErrLoginExpired));
}

TEST(FetchOsInfo, ReadsTheVersionSection) {
  test::TempDir root;
  // Points file lookups at the temporary directory while this test runs.
  test::ScopedEnv env("ORRERY_TEST_ROOT", root.path());
  EXPECT_FALSE(FetchOsInfo()) << "no file";

  // The decoy EditionName under Build comes first, so a reader that ignores sections would return
  // Wrong. The expected values also show the name lowered from Nimo to nimo, and 20 and the quoted
  // 1050 joined without quotes into 20.1050.
  root.Write("etc/os-version",
             "[Build]\nEditionName=Wrong\n[Version]\nSystemName=Nimo\nEditionName=Professional\n"
             "MajorVersion=20\nMinorVersion=\"1050\"\n");
  auto os = FetchOsInfo();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->OsName, "nimo");
  EXPECT_EQ(os->OsEdition, "Professional");
  EXPECT_EQ(os->OsVerion, "20.1050");
}

}  // namespace
}  // namespace orrery::cloud
