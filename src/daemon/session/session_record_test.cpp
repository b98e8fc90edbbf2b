// The session record without a keyring: times, stored form, decoding rules,
// views, expiry and the token with its sign-out message.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/task_channel.h"
#include "keyring/local_cache.h"
#include "net/errno.h"
#include "session/session_data.h"
#include "session/user_info.h"

namespace orrery::session {
namespace {

using keyring::LocalCache;

using namespace std::chrono_literals;

// Checks the parts of the session record that need no keyring: time parsing, the JSON form and its
// decoding rules, the bus views, expiry and the token. Most tests build a local record, often from
// FullRecord, run one operation and compare fields or the marshalled text. The task channel is
// shared by the whole process, so the token tests drain it before they act and, after the call,
// drain it again to see exactly what was posted. The zero timeout lets the drain end as soon as no
// message is waiting.
std::vector<core::MsgSt> DrainTaskChannel() {
  std::vector<core::MsgSt> out;
  while (auto m = core::TaskChannel().ReceiveFor(0ms)) out.push_back(std::move(*m));
  return out;
}

// ---- times ----

TEST(SessionTime, ParsesAndWritesBackRfc3339) {
  struct Case {
    const char* in;
    const char* out;
    std::int64_t unix;
    std::int32_t nsec;
  };
  // The offset is kept in the text but taken out of the instant: 20:00 at +08:00 and 06:30 at
  // -05:30 are both 12:00 UTC, hence 1797336000 in each. Trailing zeros of a fraction are dropped
  // when writing, so .120000000 comes back as .12 with 120000000 nanoseconds.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-15T20:00:00+08:00", "2026-12-15T20:00:00+08:00", 1797336000, 0},
      {"2026-12-15T12:00:00.5Z", "2026-12-15T12:00:00.5Z", 1797336000, 500000000},
      {"2026-12-15T12:00:00.123456789Z", "2026-12-15T12:00:00.123456789Z", 1797336000, 123456789},
      {"2026-12-15T12:00:00.120000000Z", "2026-12-15T12:00:00.12Z", 1797336000, 120000000},
      {"2026-12-15T06:30:00-05:30", "2026-12-15T06:30:00-05:30", 1797336000, 0},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 1709251199, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->Format(), c.out);
    EXPECT_EQ(t->UnixSeconds(), c.unix);
    EXPECT_EQ(t->Nanoseconds(), c.nsec);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  // The same instant in two zones is the same instant.
  EXPECT_EQ(*Time::Parse("2026-12-15T20:00:00+08:00"), *Time::Parse("2026-12-15T12:00:00Z"));
}

TEST(SessionTime, RejectsWhatIsNotRfc3339) {
  // Nearly right forms are refused instead of repaired: a dot without digits, a tenth fraction
  // digit, an offset without its colon, 29 February in a common year, text after the Z. Second 60
  // is refused too, so a leap second does not parse.
  for (const char* bad : {"", "2026-12-15", "2026-12-15 12:00:00Z", "2026-12-15T12:00:00",
                          "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-12-15T24:00:00Z",
                          "2026-12-15T12:60:00Z", "2026-12-15T12:00:60Z", "2026-12-15T12:00:00.Z",
                          "2026-12-15T12:00:00.1234567891Z", "2026-12-15T12:00:00+0800",
                          "2026-12-15T12:00:00+24:00", "2026-12-15T12:00:00Zjunk", "1797336000"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
}

TEST(SessionTime, NowCarriesTheLocalOffsetAndRoundTrips) {
  const Time now = Time::Now();
  auto back = Time::Parse(now.Format());
  ASSERT_TRUE(back.has_value()) << now.Format();
  EXPECT_EQ(*back, now);
  // Needed next to the comparison above, because two times are equal when their instants are,
  // whatever their offsets.
  EXPECT_EQ(back->OffsetSeconds(), now.OffsetSeconds());
}

// ---- stored form ----

TEST(SessionStoredForm, EmptyRecordLeavesOutTheOptionalKeys) {
  // The text is compared whole, so adding, renaming or reordering a member in Fields() changes it.
  // Zero numbers, false and zero times are written unless the member is marked OmitEmpty.
  EXPECT_EQ(
      SessionData().Marshal(),
      R"({"nexusid":"","openid":"","uid":"","token":"","username":"","nickname":"","region":"",)"
      R"("profile_image":"","machine_id":"","email":"","phone":"","wechat_nickname":"",)"
      R"("expiry":"0001-01-01T00:00:00Z","file_size_max":0,"refresh_session_time":"0001-01-01T00:00:00Z",)"
      R"("tern_cloud_login":false})");
}

// Sets every field to a non-empty value, so that one skipped in storing or emptying shows up. A
// field added to SessionData has to be set here as well, or the tests that use this record cannot
// notice its loss.
SessionData FullRecord() {
  SessionData s;
  s.NexusID = "nx-1";
  s.OpenID = "op-1";
  s.UID = "1001";
  s.TernCloudToken = "tok<&>";
  s.Username = "alice";
  s.Nickname = "星图";
  s.Region = "CN";
  s.ProfileImage = "https://img/a.png";
  s.MachineID = "m-1";
  s.Email = "a@example.com";
  s.Phone = "123";
  s.WechatNickname = "wx";
  s.Expiry = *Time::Parse("2026-12-16T20:00:00.25+08:00");
  s.FileSzMax = 104857600;
  s.RefreshCycle = 86400;
  s.SessionID = "sid-1";
  s.HardwareID = "hw-1";
  s.RefreshSessionTime = *Time::Parse("2026-12-15T01:02:03Z");
  s.TernCloudLogin = true;
  // Differs from SessionID, so that mixing up the keys "session_id" and "SessionID" would be seen.
  s.SID = "old-sid";
  return s;
}

TEST(SessionStoredForm, EveryFieldRoundTrips) {
  const SessionData s = FullRecord();
  const std::string text = s.Marshal();
  for (const char* key :
       {"\"refresh_cycle\":86400", "\"session_id\":\"sid-1\"", "\"hardware_id\":\"hw-1\"",
        "\"SessionID\":\"old-sid\"", "\"expiry\":\"2026-12-16T20:00:00.25+08:00\"",
        "\"token\":\"tok\\u003c\\u0026\\u003e\""}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  }
  SessionData back;
  ASSERT_TRUE(back.Unmarshal(text).has_value());
  // Every field is part of the text, so comparing the two texts stands in for comparing the
  // records field by field.
  EXPECT_EQ(back.Marshal(), text);
  EXPECT_EQ(back.Expiry.OffsetSeconds(), 8 * 3600);
}

TEST(SessionStoredForm, ForLogMasksTokenAndSessionIdentifiers) {
  const std::string log = FullRecord().ForLog();
  // The log is JSON, so the token has to be searched for in its escaped spelling; "tok<" would
  // never be found, masked or not.
  for (const char* secret : {"tok\\u003c", "sid-1", "old-sid"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find(R"("token":"******")"), std::string::npos) << log;
  EXPECT_NE(log.find("nx-1"), std::string::npos);
}

// Failures come in two kinds. Text refused as a whole (broken JSON, a number out of range, an
// array) leaves the record alone. An error in one member can leave it half changed: a wrong kind
// skips that member and goes on, while a bad time stops there. In the "tomorrow" case uid becomes
// "2" but region stays "R", although Fields() lists region before expiry: members are applied in
// the order of the text.
TEST(SessionStoredForm, DecodingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::string uid, nickname, region;
    std::int64_t file_size_max;
  };
  // The record starts as uid "1", nickname "n", region "R", file_size_max 5.
  const Case cases[] = {
      {"present members overwrite, absent stay", R"({"uid":"2"})", true, "2", "n", "R", 5},
      {"null leaves the field", R"({"uid":null,"nickname":"m"})", true, "1", "m", "R", 5},
      {"keys match without regard to case", R"({"UID":"3","NickName":"k"})", true, "3", "k", "R",
       5},
      {"unknown members are ignored", R"({"other":1,"region":"US"})", true, "1", "n", "US", 5},
      {"a wrong kind is an error, the others still apply",
       R"({"uid":42,"region":"US","file_size_max":7})", false, "1", "n", "US", 7},
      {"a fractional size is of the wrong kind", R"({"file_size_max":1.5,"nickname":"m"})", false,
       "1", "m", "R", 5},
      {"a bad time stops decoding", R"({"uid":"2","expiry":"tomorrow","region":"US"})", false, "2",
       "n", "R", 5},
      {"text that is not JSON changes nothing", R"({"uid":"2",)", false, "1", "n", "R", 5},
      {"a number out of range changes nothing", R"({"uid":"2","file_size_max":1e999})", false, "1",
       "n", "R", 5},
      {"JSON that is not an object changes nothing", R"(["uid","2"])", false, "1", "n", "R", 5},
      {"empty text", "", false, "1", "n", "R", 5},
      {"null", "null", true, "1", "n", "R", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, since Unmarshal merges into what is already there.
    SessionData s;
    s.UID = "1";
    s.Nickname = "n";
    s.Region = "R";
    s.FileSzMax = 5;
    EXPECT_EQ(s.Unmarshal(c.text).has_value(), c.ok);
    EXPECT_EQ(s.UID, c.uid);
    EXPECT_EQ(s.Nickname, c.nickname);
    EXPECT_EQ(s.Region, c.region);
    EXPECT_EQ(s.FileSzMax, c.file_size_max);
  }
  SessionData s;
  // The keyring test expects this same text from Load when only the older item exists.
  EXPECT_EQ(s.Unmarshal("").error().Text(), "unexpected end of JSON input");
}

TEST(SessionStoredForm, RefreshAnswerDecodes) {
  RefreshSessData d;
  ASSERT_TRUE(
      record::Unmarshal(
          R"({"token":"t2","expiry":"2026-12-16T12:00:00Z","file_size_max":9,"refresh_cycle":3,
      "info":{"UID":1001,"UserName":"alice","NickName":"Al","ProfileImage":"p","Region":"CN","Email":"e",
              "Phone":"ph","WechatName":"w","TimeOut":0}})",
          d)
          .has_value());
  EXPECT_EQ(d.Token, "t2");
  EXPECT_EQ(d.Expiry.Format(), "2026-12-16T12:00:00Z");
  EXPECT_EQ(d.FileSzMax, 9);
  EXPECT_EQ(d.RefreshCycle, 3);
  EXPECT_EQ(d.Info.UID, 1001);
  EXPECT_EQ(d.Info.UserName, "alice");
  EXPECT_EQ(d.Info.WechatName, "w");
  RefreshSessData bad;
  // The server sends UID as a number, while SessionData keeps it as text. A quoted UID is
  // therefore an error here, just as a bare number is for the record's uid.
  EXPECT_FALSE(record::Unmarshal(R"({"info":{"UID":"1001"}})", bad).has_value());
}

TEST(LocalCacheForm, DataTravelsAsBase64) {
  // Nine bytes: seven of JSON, a NUL and 0xFF. The last two show that the data is carried as bytes
  // and need not be valid text.
  LocalCache c{"v17", std::string("{\"a\":1}\0\xff", 9)};
  const std::string text = c.Marshal();
  // Nine bytes make twelve base64 characters without padding. The last group, 7D 00 FF, gives
  // "fQD/", and its slash shows the standard alphabet, not the URL-safe one.
  EXPECT_EQ(text, R"({"version":"v17","data":"eyJhIjoxfQD/"})");
  LocalCache back;
  ASSERT_TRUE(back.Unmarshal(text).has_value());
  EXPECT_EQ(back.Version, "v17");
  EXPECT_EQ(back.Data, c.Data);
  // In turn: a length that is not a multiple of four, padding before the end, a character outside
  // the alphabet, a number in place of text, and a number out of range.
  for (const char* bad : {R"({"data":"abc"})", R"({"data":"ab=c"})", R"({"data":"a*bc"})",
                          R"({"data":5})", R"({"version":"v1","data":1e999})"}) {
    LocalCache x;
    EXPECT_FALSE(x.Unmarshal(bad).has_value()) << bad;
  }
  LocalCache empty;
  ASSERT_TRUE(empty.Unmarshal(R"({"version":"1","data":""})").has_value());
  EXPECT_EQ(empty.Data, "");
}

// ---- views ----

TEST(SessionViews, UserIdIsTheDecimalUidOrZero) {
  // The whole text must be a number: "12abc" gives 0, not 12, and a leading blank also gives 0.
  // One sign is accepted. The largest 64-bit value is kept, and one more gives 0 instead of
  // wrapping or being capped.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1001", 1001},
      {"+7", 7},
      {"-3", -3},
      {"", 0},
      {"abc", 0},
      {"12abc", 0},
      {" 12", 0},
      {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"++1", 0},
  };
  for (const auto& [uid, want] : cases) {
    SessionData s;
    s.UID = uid;
    EXPECT_EQ(s.UserID(), want) << uid;
    EXPECT_EQ(s.UserInfo().UserID, want) << uid;
    // Stricter than parsing: "-3" yields the ID -3, but a profile with it is not valid.
    EXPECT_EQ(s.UserInfo().IsValid(), want > 0) << uid;
  }
}

TEST(SessionViews, ProfileMapAndPublicView) {
  SessionData s = FullRecord();
  auto m = s.OrreryIDData();
  EXPECT_EQ(m.size(), 11u);
  EXPECT_EQ(m.at("UserID"), bus::Value(std::int64_t{1001}));
  // "x" is the D-Bus type code for a signed 64-bit integer; the record itself holds the ID as
  // text.
  EXPECT_EQ(m.at("UserID").Signature(), "x");
  EXPECT_EQ(m.at("Nickname"), bus::Value("星图"));
  EXPECT_EQ(m.at("HardwareID"), bus::Value("hw-1"));
  // Empty although the record's Phone is "123": this view does not pass the number on.
  EXPECT_EQ(m.at("Mobile"), bus::Value(""));
  EXPECT_EQ(m.at("IsLoggedIn"), bus::Value(true));
  // The flag follows NexusID alone here: OpenID and the token are still set when it turns false.
  s.NexusID.clear();
  EXPECT_EQ(s.OrreryIDData().at("IsLoggedIn"), bus::Value(false));

  auto pub = FullRecord().PublicView();
  // The expected list below is alphabetical and complete, so the test depends on the map's
  // iteration order, and an additional key, such as the token, would fail it.
  std::vector<std::string> keys;
  for (const auto& [k, v] : pub) {
    keys.push_back(k);
    EXPECT_EQ(v.Signature(), "s") << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "nexusid", "nickname", "openid", "phone",
                                            "profile_image", "region", "uid", "username",
                                            "wechat_nickname"}));
  EXPECT_EQ(pub.at("openid"), bus::Value("op-1"));
}

TEST(SessionViews, UserInfoFromBus) {
  UserInfo u;
  // Keys match without regard to case and unknown ones are skipped. The map has no IsLoggedIn, so
  // the flag must come from the non-zero user ID.
  u.FromDBus(bus::Value(bus::VariantMap{{"userid", bus::Value(std::int64_t{7})},
                                        {"NICKNAME", bus::Value("nick")},
                                        {"Region", bus::Value("CN")},
                                        {"unknown", bus::Value(3)}}));
  EXPECT_EQ(u.UserID, 7);
  EXPECT_EQ(u.Nickname, "nick");
  EXPECT_EQ(u.Region, "CN");
  EXPECT_TRUE(u.IsLoggedIn);

  // A profile as the account service publishes it comes back unchanged.
  UserInfo published;
  published.UserID = 9;
  published.Username = "bob";
  published.IsLoggedIn = true;
  UserInfo copy;
  copy.FromDBus(bus::Value(published.ToMap()));
  EXPECT_EQ(copy.ToMap(), published.ToMap());

  UserInfo zero;
  zero.FromDBus(bus::Value(bus::VariantMap{{"UserID", bus::Value(std::int64_t{0})}}));
  EXPECT_FALSE(zero.IsLoggedIn);

  UserInfo wrong;
  // A UserID sent as text is not converted. It is passed over, which leaves the profile logged
  // out, while Username is still taken.
  wrong.FromDBus(
      bus::Value(bus::VariantMap{{"UserID", bus::Value("7")}, {"Username", bus::Value("x")}}));
  EXPECT_FALSE(wrong.IsLoggedIn);
  EXPECT_EQ(wrong.Username, "x");

  UserInfo other = published;
  // Something that is not a map only takes the login flag away; the ID 9 and the name "bob" stay
  // from before.
  other.FromDBus(bus::Value("not a map"));
  EXPECT_FALSE(other.IsLoggedIn);
  EXPECT_EQ(other.UserID, 9);
  EXPECT_EQ(other.Username, "bob");
}

// ---- expiry and token ----

TEST(SessionExpiry, ExpiredWithoutOpenIdOrFromExpiryOn) {
  struct Case {
    const char* name;
    bool open_id;
    std::chrono::nanoseconds from_now;
    bool expired;
  };
  // Expiry is inclusive: in the 0ns row the clock has reached Expiry by the time IsExpired reads
  // it, and that already counts as expired. The first row shows that a future expiry does not help
  // without an OpenID.
  const Case cases[] = {
      {"no cloud sign-in, future expiry", false, 1h, true},
      {"signed in, expiry ahead", true, 1h, false},
      {"signed in, expiry 30 s ahead (the margin is not 60 s)", true, 30s, false},
      {"signed in, expiry passed", true, -1s, true},
      {"signed in, expiry now", true, 0ns, true},
      {"signed in, zero expiry", true, std::chrono::nanoseconds::min(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s;
    if (c.open_id) s.OpenID = "op";
    // nanoseconds::min() is a marker, not an offset: that row leaves Expiry at its default in year
    // 1, and adding the value would give another time.
    if (c.from_now != std::chrono::nanoseconds::min())
      s.Expiry = Time::Now().AddNanoseconds(c.from_now.count());
    EXPECT_EQ(s.IsExpired(), c.expired);
  }
}

TEST(SessionToken, ExpiredSessionPostsOneSignOut) {
  DrainTaskChannel();
  SessionData s;
  s.OpenID = "op";
  s.TernCloudToken = "tok-1";
  s.Expiry = Time::Now().AddNanoseconds(-1);
  auto r = s.Token();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errno_::ErrLoginExpired));
  auto posted = DrainTaskChannel();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].IType, core::MsgSessionClear);
  // The message carries the token because Clear acts only on the current one, so the sign-out
  // stays tied to the session that expired.
  EXPECT_EQ(std::get<std::string>(posted[0].Data), "tok-1");
  EXPECT_EQ(s.TernCloudToken, "tok-1");  // the record itself is left to the sign-out
}

TEST(SessionToken, NoTokenIsInvalidAndPostsNothing) {
  DrainTaskChannel();
  // Without an OpenID the record also counts as expired, yet the answer is still ErrParamInvalid
  // and no sign-out is posted: a missing token takes precedence over expiry.
  for (bool open_id : {false, true}) {
    SessionData s;
    if (open_id) s.OpenID = "op";
    s.Expiry = Time::Now().AddNanoseconds(std::chrono::nanoseconds(1h).count());
    auto r = s.Token();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(errno_::ErrParamInvalid));
  }
  EXPECT_TRUE(DrainTaskChannel().empty());
}

TEST(SessionToken, ValidSessionYieldsItsToken) {
  DrainTaskChannel();
  SessionData s;
  s.OpenID = "op";
  s.TernCloudToken = "tok-2";
  // The expiry ahead and the OpenID are both needed; without either one Token would fail and post
  // a sign-out.
  s.Expiry = Time::Now().AddNanoseconds(std::chrono::nanoseconds(1h).count());
  EXPECT_EQ(s.Token().value(), "tok-2");
  EXPECT_TRUE(DrainTaskChannel().empty());
}

TEST(SessionEmpty, ClearsEveryFieldTheHardwareIdIncluded) {
  SessionData s = FullRecord();
  s.Empty();
  // FullRecord fills every field, so equality with a default record shows that none was forgotten.
  // Code that goes on using an emptied record has to set HardwareID again.
  EXPECT_EQ(s.Marshal(), SessionData().Marshal());
  EXPECT_TRUE(s.HardwareID.empty());
}

}  // namespace
}  // namespace orrery::session
