// The session record and the module caches against a real keyring.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "keyring/keyring.h"
#include "keyring/local_cache.h"
#include "keyring_fixture.h"
#include "session/session_data.h"

namespace orrery::session {
namespace {

using keyring::LocalCache;

// Runs the storing side of SessionData (Load, Save, Clear) and the module cache helpers against a
// keyring that SetUp starts anew for each test. Store and Stored move raw text in and out of the
// keyring, so a test can check what was written apart from what the record in memory holds. Most
// tests plant items or save a record, run one operation on a local SessionData and compare both
// sides. The failure tests kill or stop the keyring after any setup that needs it to answer.
class SessionKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { keyring_ = test::Keyring::Start(); }

  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper: the
  // test is marked failed but runs on.
  static void Store(const char* service, const char* user, const std::string& text) {
    auto r = keyring::Set(service, user, text);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Every error becomes nullopt, so an absent item and a keyring that does not answer look the
  // same here. Use it for "absent" only while the keyring runs.
  static std::optional<std::string> Stored(const char* service, const char* user) {
    auto r = keyring::Get(service, user);
    if (!r) return std::nullopt;
    return *r;
  }
  // A record as start-up creates it: only the hardware ID.
  static SessionData Fresh() {
    SessionData s;
    // A non-empty marker value: it shows whether Load keeps the hardware ID already in the record
    // when the item has none.
    s.HardwareID = "hw-start";
    return s;
  }

  std::unique_ptr<test::Keyring> keyring_;
};

TEST_F(SessionKeyringTest, LoadMigratesTheOlderItem) {
  struct Case {
    const char* name;
    // nullopt leaves the item out of the keyring, which is a different case from an item whose
    // text cannot be decoded.
    std::optional<std::string> current;
    std::optional<std::string> older;
    // What Load returns: "" for success, else the error text.
    std::string result;
    // sid is empty in every row: the older item's ID arrives under the key "SessionID", but must
    // end up in the SessionID field and not stay in SID.
    std::string nexus_id, session_id, sid, token, hardware_id;
  };
  // The older item fills gaps only. In the first row nx-1 and new-tok stay and just sid-old is
  // taken over; in the second hw-old loses to hw-start, which the record already held. An error
  // does not mean an empty record: the second row reports the decoding error of empty text and
  // still delivers nx-old.
  const Case cases[] = {
      {"current item lacks session_id, older has it", R"({"nexusid":"nx-1","token":"new-tok"})",
       R"({"nexusid":"nx-old","token":"old-tok","SessionID":"sid-old"})", "", "nx-1", "sid-old", "",
       "new-tok", "hw-start"},
      {"only the older item", std::nullopt,
       R"({"nexusid":"nx-old","token":"old-tok","SessionID":"sid-old","hardware_id":"hw-old"})",
       "unexpected end of JSON input", "nx-old", "sid-old", "", "old-tok", "hw-start"},
      {"neither item", std::nullopt, std::nullopt, keyring::kNotFound, "", "", "", "", "hw-start"},
      {"complete current item: the older one is not consulted",
       R"({"nexusid":"nx-1","session_id":"sid-1","token":"t"})",
       R"({"nexusid":"nx-old","SessionID":"sid-old","token":"old-tok"})", "", "nx-1", "sid-1", "",
       "t", "hw-start"},
      {"current item incomplete, no older item: the lookup error", R"({"nexusid":"nx-1"})",
       std::nullopt, keyring::kNotFound, "nx-1", "", "", "", "hw-start"},
      {"current item not JSON: its error, the older item's data", "not json",
       R"({"nexusid":"nx-old","SessionID":"sid-old"})", "invalid JSON at offset 2", "nx-old",
       "sid-old", "", "", "hw-start"},
      {"older item not JSON: ignored", R"({"nexusid":"nx-1"})", "{{{", "", "nx-1", "", "", "",
       "hw-start"},
      // Any process of the user can write the item: a number the JSON
      // library cannot hold makes it no record, not a failed start.
      {"current item with a number out of range: no record, the older item's data",
       R"({"uid":1e999,"nexusid":"nx-1","session_id":"sid-1"})",
       R"({"nexusid":"nx-old","SessionID":"sid-old"})", "JSON number out of range", "nx-old",
       "sid-old", "", "", "hw-start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one keyring, so both items go first. The results are ignored because there
    // may be nothing to delete.
    keyring::Delete(kSessionService, kSessionUser);
    keyring::Delete(kOldSessionService, kOldSessionUser);
    if (c.current) Store(kSessionService, kSessionUser, *c.current);
    if (c.older) Store(kOldSessionService, kOldSessionUser, *c.older);

    SessionData s = Fresh();
    auto r = s.Load();
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.result);
    EXPECT_EQ(s.NexusID, c.nexus_id);
    EXPECT_EQ(s.SessionID, c.session_id);
    EXPECT_EQ(s.SID, c.sid);
    EXPECT_EQ(s.TernCloudToken, c.token);
    EXPECT_EQ(s.HardwareID, c.hardware_id);
    // Load writes nothing: the merged record reaches the keyring only with
    // the next save, and the older item stays until Clear.
    EXPECT_EQ(Stored(kSessionService, kSessionUser), c.current);
    // Comparing optionals also catches an item that Load would have created where the case had
    // none.
    EXPECT_EQ(Stored(kOldSessionService, kOldSessionUser), c.older);
  }
}

TEST_F(SessionKeyringTest, SaveThenLoadRestoresTheRecord) {
  SessionData s = Fresh();
  s.NexusID = "nx-1";
  s.OpenID = "op-1";
  s.UID = "1001";
  s.TernCloudToken = "tok";
  s.SessionID = "sid-1";
  // The fraction and the +08:00 offset must both survive the way through the stored text.
  s.Expiry = *Time::Parse("2026-12-16T20:00:00.5+08:00");
  s.TernCloudLogin = true;
  ASSERT_TRUE(s.Save().has_value());
  EXPECT_EQ(Stored(kSessionService, kSessionUser), s.Marshal());
  auto items = keyring_->SearchItems({{"service", kSessionService}, {"username", kSessionUser}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(keyring_->ItemLabel(items[0]),
            "Password for 'orreryid-sync-daemon' on 'terncloud_session'");

  // Deliberately not Fresh(): with hw-start preset, a hardware ID lost on the way would go
  // unnoticed.
  SessionData loaded;
  ASSERT_TRUE(loaded.Load().has_value());
  EXPECT_EQ(loaded.Marshal(), s.Marshal());
}

TEST_F(SessionKeyringTest, LoadsAnItemStoredByAnotherClient) {
  // The item is written without keyring::Set, so Load must find it by service and user alone. It
  // has a session_id, and no older item is needed for success.
  keyring_->StoreWithSecretTool(
      kSessionService, kSessionUser,
      R"({"nexusid":"nx-9","session_id":"sid-9","uid":"9","openid":"op-9"})");
  SessionData s = Fresh();
  ASSERT_TRUE(s.Load().has_value());
  EXPECT_EQ(s.NexusID, "nx-9");
  EXPECT_EQ(s.SessionID, "sid-9");
  EXPECT_EQ(s.UserID(), 9);
}

TEST_F(SessionKeyringTest, ClearWithAnotherTokenChangesNothing) {
  SessionData s = Fresh();
  s.NexusID = "nx-1";
  s.TernCloudToken = "current";
  ASSERT_TRUE(s.Save().has_value());
  Store(kOldSessionService, kOldSessionUser, R"({"nexusid":"nx-old"})");
  const std::string before = s.Marshal();

  // A token that does not match counts as success, so the result does not tell whether anything
  // was cleared. A late sign-out with an old token thus leaves a newer session alone.
  EXPECT_TRUE(s.Clear("another").has_value());
  EXPECT_EQ(s.Marshal(), before);
  EXPECT_TRUE(Stored(kSessionService, kSessionUser).has_value());
  EXPECT_TRUE(Stored(kOldSessionService, kOldSessionUser).has_value());
}

TEST_F(SessionKeyringTest, ClearWithTheCurrentTokenEmptiesRecordAndKeyring) {
  SessionData s = Fresh();
  s.NexusID = "nx-1";
  s.TernCloudToken = "current";
  ASSERT_TRUE(s.Save().has_value());
  // Were this item left behind, the next Load would take nx-old from it and undo the sign-out.
  Store(kOldSessionService, kOldSessionUser, R"({"nexusid":"nx-old","SessionID":"sid-old"})");

  EXPECT_TRUE(s.Clear("current").has_value());
  EXPECT_EQ(s.Marshal(), SessionData().Marshal());
  EXPECT_FALSE(Stored(kSessionService, kSessionUser).has_value());
  EXPECT_FALSE(Stored(kOldSessionService, kOldSessionUser).has_value());

  // Signed out for good: a new start finds nothing to bring back.
  SessionData next = Fresh();
  EXPECT_FALSE(next.Load().has_value());
  EXPECT_TRUE(next.NexusID.empty());
}

TEST_F(SessionKeyringTest, ClearRemovesTheOlderItemEvenWhenTheCurrentOneIsMissing) {
  Store(kOldSessionService, kOldSessionUser,
        R"({"nexusid":"nx-old","SessionID":"sid-old","token":"old"})");
  SessionData s = Fresh();
  // The result is ignored on purpose: with only the older item present, Load returns an error
  // although it fills the record.
  s.Load();
  ASSERT_EQ(s.NexusID, "nx-old");
  // The current item was never written, since Load does not save. Its absence must neither fail
  // Clear nor keep it from deleting the older item.
  EXPECT_TRUE(s.Clear("old").has_value());
  EXPECT_FALSE(Stored(kOldSessionService, kOldSessionUser).has_value());
  SessionData next = Fresh();
  next.Load();
  EXPECT_TRUE(next.NexusID.empty());
}

TEST_F(SessionKeyringTest, ClearEmptiesTheRecordEvenWhenTheKeyringFails) {
  SessionData s = Fresh();
  s.NexusID = "nx-1";
  s.TernCloudToken = "current";
  ASSERT_TRUE(s.Save().has_value());
  // Killed only after Save, so that the token matches and the deletion itself is what fails.
  keyring_->Kill();
  EXPECT_FALSE(s.Clear("current").has_value());
  EXPECT_EQ(s.Marshal(), SessionData().Marshal());
}

TEST_F(SessionKeyringTest, KeyringNotRunningLeavesTheDaemonWithoutStoredSession) {
  keyring_->Kill();
  SessionData s = Fresh();
  auto r = s.Load();
  ASSERT_FALSE(r.has_value());
  // An unreachable keyring must stay distinguishable from one that simply holds no session.
  EXPECT_NE(r.error().Text(), keyring::kNotFound);
  EXPECT_EQ(s.HardwareID, "hw-start");
  EXPECT_TRUE(s.NexusID.empty());
  s.NexusID = "nx";
  EXPECT_FALSE(s.Save().has_value());
}

TEST_F(SessionKeyringTest, KeyringThatDoesNotAnswerFreesTheCallerAfterOneSecond) {
  SessionData s = Fresh();
  s.NexusID = "nx-1";
  s.SessionID = "sid-1";
  ASSERT_TRUE(s.Save().has_value());
  keyring_->Stop();
  SessionData loaded = Fresh();
  auto r = loaded.Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), keyring::kGetTimeout);
  // The record stays usable while the keyring hangs.
  EXPECT_EQ(loaded.HardwareID, "hw-start");
  // True because OpenID is empty. IsExpired takes the session lock itself, so it also needs Load
  // to have released it after the timeout.
  EXPECT_TRUE(loaded.IsExpired());
  keyring_->Continue();
}

TEST_F(SessionKeyringTest, ModuleCachesPerModuleAndAccount) {
  // The explicit length of 11 (9 characters of JSON, a newline and a NUL) keeps the NUL, at which
  // a plain C string would end.
  const LocalCache cache{"v3", std::string("{\"k\":\"v\"}\n\0", 11)};
  ASSERT_TRUE(keyring::SaveLocalCache("dock", 1001, cache).has_value());
  EXPECT_EQ(Stored("orreryid-sync-daemon-dock", "orreryid-sync-daemon-1001"), cache.Marshal());

  auto back = keyring::LoadLocalCache("dock", 1001);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Version, "v3");
  EXPECT_EQ(back->Data, cache.Data);

  // Account and module are both part of the item's key, so changing either one finds nothing.
  EXPECT_EQ(keyring::LoadLocalCache("dock", 1002).error().Text(), keyring::kNotFound);
  EXPECT_EQ(keyring::LoadLocalCache("power", 1001).error().Text(), keyring::kNotFound);

  Store("orreryid-sync-daemon-power", "orreryid-sync-daemon-1001", "not json");
  EXPECT_FALSE(keyring::LoadLocalCache("power", 1001).has_value());
  Store("orreryid-sync-daemon-power", "orreryid-sync-daemon-1001", R"({"version":1e999})");
  EXPECT_EQ(keyring::LoadLocalCache("power", 1001).error().Text(), "JSON number out of range");
}

}  // namespace
}  // namespace orrery::session
