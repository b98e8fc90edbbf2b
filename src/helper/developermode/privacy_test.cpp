#include "developermode/privacy.h"

#include <time.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_util.h"

namespace orrery::helper::developermode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A zone for the duration of a test.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedZone() { ::tzset(); }

 private:
  test::ScopedEnv env_;
};

system_clock::time_point At(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(PrivacyTime, Rfc3339WithFractionAndLocalOffset) {
  struct Case {
    const char* tz;
    std::int64_t nanos;
    const char* want;
  };
  // 1714557600 is 2024-05-01 10:00:00 UTC.
  const Case cases[] = {
      {"UTC0", 0, "2024-05-01T10:00:00Z"},
      {"UTC0", 123000000, "2024-05-01T10:00:00.123Z"},
      {"UTC0", 1, "2024-05-01T10:00:00.000000001Z"},
      {"CST-8", 500000000, "2024-05-01T18:00:00.5+08:00"},
      {"IST-5:30", 0, "2024-05-01T15:30:00+05:30"},
      {"EST5", 0, "2024-05-01T05:00:00-05:00"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    EXPECT_EQ(FormatTime(At(1714557600, c.nanos)), c.want) << c.tz;
  }
}

class PrivacyTest : public ::testing::Test {
 protected:
  std::string File() const { return root_.path() + kPrivacyFile; }
  void Put(const std::string& content) const { root_.Write(kPrivacyFile + 1, content); }

  test::TempDir root_;
  test::ScopedEnv env_{"ORRERY_TEST_ROOT", root_.path()};
  ScopedZone zone_{"UTC0"};
};

TEST_F(PrivacyTest, ConfirmationsAreKeptPerKeyWithTheirLatestTime) {
  auto none = HasConfirmPrivacy("greeter");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("No such file or directory"), std::string::npos)
      << none.error().Text();

  ASSERT_TRUE(ConfirmPrivacy("greeter", 1000, At(1714557600, 123456789)));
  EXPECT_EQ(HasConfirmPrivacy("greeter").value(), true);
  EXPECT_EQ(HasConfirmPrivacy("other").value(), false);
  EXPECT_EQ(fs::status(root_.path() + kPrivacyDir).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all, fs::perms(0644));

  // A later, shorter time replaces the entry (another user's confirmation
  // renews it, the entry stays its first confirmer's); the file is the
  // whole record.
  ASSERT_TRUE(ConfirmPrivacy("<b>&", 1000, At(1714557601, 0)));
  ASSERT_TRUE(ConfirmPrivacy("greeter", 1001, At(1714557602, 0)));
  EXPECT_EQ(test::ReadFile(File()),
            R"({"Logs":{"\u003cb\u003e\u0026":{"Time":"2024-05-01T10:00:01Z","UID":1000},)"
            R"("greeter":{"Time":"2024-05-01T10:00:02Z","UID":1000}}})");
  auto logs = GetConfirmLogs();
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->Logs.size(), 2u);
}

TEST_F(PrivacyTest, FileContentsDecideWhatHasAndConfirmDo) {
  struct Case {
    const char* what;
    std::string content;
    bool has_ok;        // HasConfirmPrivacy answers (else fails)
    bool has_old;       // ... and finds "old"
    std::string after;  // the file after ConfirmPrivacy("new")
  };
  const std::string fresh = R"({"Logs":{"new":{"Time":"2024-05-01T10:00:00Z","UID":1000}}})";
  const Case cases[] = {
      {"a record", R"({"Logs":{"old":{"Time":"t"}}})", true, true,
       R"({"Logs":{"new":{"Time":"2024-05-01T10:00:00Z","UID":1000},"old":{"Time":"t"}}})"},
      {"null", "null", true, false, fresh},
      {"no Logs", "{}", true, false, fresh},
      {"Logs null", R"({"Logs":null})", true, false, fresh},
      {"not JSON", "{\"Logs\":", false, false, fresh},
      {"not an object", "[1]", false, false, fresh},
      {"an entry of another kind", R"({"Logs":{"old":{"Time":"t"},"bad":5}})", false, false,
       R"({"Logs":{"new":{"Time":"2024-05-01T10:00:00Z","UID":1000},"old":{"Time":"t"}}})"},
      {"entries with user IDs", R"({"Logs":{"old":{"Time":"t","UID":7}}})", true, true,
       R"({"Logs":{"new":{"Time":"2024-05-01T10:00:00Z","UID":1000},"old":{"Time":"t","UID":7}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put(c.content);
    auto has = HasConfirmPrivacy("old");
    EXPECT_EQ(has.has_value(), c.has_ok) << (has ? "" : has.error().Text());
    if (has) {
      EXPECT_EQ(*has, c.has_old);
    }
    ASSERT_TRUE(ConfirmPrivacy("new", 1000, At(1714557600)));
    EXPECT_EQ(test::ReadFile(File()), c.after);
  }
}

TEST_F(PrivacyTest, AFileThatCannotBeReadIsNeverReplaced) {
  // Larger than the cap: a read error other than "missing".
  const std::string big =
      "{\"Logs\":{\"k\":{\"Time\":\"" + std::string(kMaxPrivacyFile, 'x') + "\"}}}";
  Put(big);
  EXPECT_FALSE(HasConfirmPrivacy("k"));
  auto r = ConfirmPrivacy("new", 1000);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("too large"), std::string::npos) << r.error().Text();
  EXPECT_EQ(test::ReadFile(File()), big);

  // A directory in the file's place.
  fs::remove(File());
  fs::create_directories(File());
  EXPECT_FALSE(ConfirmPrivacy("new", 1000));
  EXPECT_TRUE(fs::is_directory(File()));
}

TEST_F(PrivacyTest, KeysAreBoundedAndConcurrentConfirmationsAllLand) {
  EXPECT_FALSE(ConfirmPrivacy(std::string(kMaxPrivacyKey + 1, 'k'), 1000));
  EXPECT_TRUE(ConfirmPrivacy(std::string(kMaxPrivacyKey, 'k'), 1000));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [i] { EXPECT_TRUE(ConfirmPrivacy("key-" + std::to_string(i), 1000 + i)); });
  }
  for (auto& t : threads) t.join();
  auto logs = GetConfirmLogs();
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->Logs.size(), 9u);
}

// One user cannot fill the record for the others: a user's confirmations
// stop at the quota, another's go on, and a record that one user filled
// before the quota gives way (its oldest entries) to another's.
TEST_F(PrivacyTest, EachUserHasAQuotaAndNoUserFillsTheRecordForTheOthers) {
  const auto key = [](int i) { return fmt::format("{:04}", i) + std::string(1000, 'k'); };
  int i = 0;
  for (; i < 1000; ++i) {
    if (!ConfirmPrivacy(key(i), 2001, At(1714557600 + i))) break;
  }
  EXPECT_EQ(static_cast<std::size_t>(i), kPrivacyQuota / (key(0).size() + kPrivacyEntryOverhead));
  auto full = ConfirmPrivacy(key(i), 2001, At(1714560000));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "privacy records of this user full");
  EXPECT_TRUE(ConfirmPrivacy(key(0), 2001, At(1714560001)));  // renewing takes no room
  EXPECT_TRUE(ConfirmPrivacy(key(0), 2002, At(1714560002)));  // nor does another's renewal
  EXPECT_TRUE(ConfirmPrivacy("mine", 2002, At(1714560003)));
  EXPECT_TRUE(HasConfirmPrivacy("mine").value());

  // A record of almost the whole file, all one user's (as one could write
  // before the quota): another user's confirmation still lands, and the
  // filler keeps the newest quota's worth of its entries.
  std::string logs;
  int n = 0;
  while (logs.size() + 1200 < kMaxPrivacyFile - 2048) {
    if (!logs.empty()) logs += ',';
    logs += fmt::format(R"("{}":{{"Time":"2024-05-01T{:02}:{:02}:{:02}Z","UID":65534}})", key(n),
                        10 + n / 3600, n / 60 % 60, n % 60);
    ++n;
  }
  Put("{\"Logs\":{" + logs + "}}");
  ASSERT_TRUE(ConfirmPrivacy(std::string(1000, 'o'), 1000, At(1714570000)));
  auto record = GetConfirmLogs();
  ASSERT_TRUE(record);
  std::size_t filler = 0;
  for (const auto& [k, entry] : record->Logs) {
    if (entry.UID == 65534u) filler += k.size() + kPrivacyEntryOverhead;
  }
  EXPECT_LE(filler, kPrivacyQuota);
  EXPECT_GT(filler, kPrivacyQuota - 2 * (key(0).size() + kPrivacyEntryOverhead));
  EXPECT_TRUE(record->Logs.contains(key(n - 1)));  // the newest stay
  EXPECT_FALSE(record->Logs.contains(key(0)));
}

}  // namespace
}  // namespace orrery::helper::developermode
