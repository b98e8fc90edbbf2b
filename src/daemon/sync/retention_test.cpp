// Retention of old versions: the rule as a table, and pruning on the three
// stores, by one machine and by two at once.
#include "sync/retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "sync/storage/storage_test_util.h"

namespace orrery::sync {
namespace {

using storage::ListObject;
using storage::testing::World;
using storage::testing::WorldSuite;

// Checks which stored versions old-version pruning deletes, first as a pure rule and then against
// real stores. The rule test hands Prunable a made-up listing, an index and a clock, and compares
// the names it returns with a set worked out by hand. The store tests seed an account through a
// bucket, run Prune over separate connections and compare the names left in the store. Seeding and
// expectation are built together, so a change to the ages or counts in one must be carried into
// the other.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNow = 1'800'000'000;

// The version issued `days` days before kNow (n orders those of one second).
std::string DaysAgo(std::int64_t days, int n = 0) {
  // Fixed widths make text order equal time order. One day before kNow is 1799913600, so the
  // version reads 17999136000000.
  return fmt::format("{:010}{:04}", kNow - days * kDay, n);
}

// Returning a set makes the comparisons independent of the order in which objects are listed or
// pruned.
std::set<std::string> Names(const std::vector<ListObject>& objects) {
  std::set<std::string> out;
  for (const auto& o : objects) out.insert(o.Key + "." + o.Version);
  return out;
}

TEST(RetentionRule, KeepsWhatTheRuleNamesAndLetsTheRestGo) {
  // Days ago of each key's versions.
  std::vector<ListObject> objects;
  const auto add = [&](const std::string& key, std::initializer_list<std::int64_t> days) {
    for (auto d : days) objects.push_back({key, DaysAgo(d), 10});
  };
  add("dock", {100, 90, 80, 70, 60, 50, 20, 10});
  add("index", {100, 60, 40, 1});
  // Forty versions, added newest first while dock is added oldest first, so the result must not
  // depend on the order of the listing.
  for (int d = 100; d < 140; ++d) add("background/files/w", {d});
  // Two versions only: a rule of three keeps both whatever their age, a rule of one lets the older
  // go.
  add("power", {400, 300});
  objects.push_back({"dock", "", 5});                 // bare: never a version
  objects.push_back({"launcher.1234", "", 5});        // no version either
  objects.push_back({"audio", "zzzzzzzzzzzzzz", 5});  // its time cannot be read

  ModuleIndex newest;
  // At 90 days this is neither among the three newest nor young enough, so only being named here
  // keeps it out of the expected sets.
  newest.Dock = DaysAgo(90);  // an old version in use
  newest.Base = DaysAgo(40);
  // Merged is a comma-separated list, and each entry counts as in use. The 100-day entry is the
  // fourth newest index, so nothing else protects it under three versions and 30 days.
  newest.Merged = DaysAgo(60) + "," + DaysAgo(100);
  const std::string newestVersion = DaysAgo(1);

  std::set<std::string> files;
  // Ages 100 to 131 are the 32 newest of the forty and stay; 132 to 139 are the eight that go.
  for (int d = 132; d < 140; ++d) files.insert("background/files/w." + DaysAgo(d));
  const struct {
    const char* what;
    Retention rule;
    std::string newest;
    std::int64_t now;
    std::set<std::string> want;
  } cases[] = {
      {"three versions and 30 days",
       {3, 30},
       newestVersion,
       kNow,
       [&] {
         // The three newest (10, 20 and 50 days) stay by count and 90 by the index, which leaves
         // these four. The 50-day version shows that either limit is enough to keep one: it is
         // past 30 days but still third.
         std::set<std::string> w = {"dock." + DaysAgo(100), "dock." + DaysAgo(80),
                                    "dock." + DaysAgo(70), "dock." + DaysAgo(60)};
         w.insert(files.begin(), files.end());  // 32 of the files stay
         return w;
       }()},
      {"a clock far ahead counts from the index's time",
       {3, 30},
       newestVersion,
       kNow + 3650 * kDay,
       [&] {
         std::set<std::string> w = {"dock." + DaysAgo(100), "dock." + DaysAgo(80),
                                    "dock." + DaysAgo(70), "dock." + DaysAgo(60)};
         w.insert(files.begin(), files.end());
         return w;
       }()},
      {"one version and 55 days: what the index names stays",
       {1, 55},
       newestVersion,
       kNow,
       [&] {
         // Here 10 stays by count, 20 and 50 because they are under 55 days, and 90 by the index.
         // Power now loses its 400-day version, while the files still keep 32 despite the count of
         // one.
         std::set<std::string> w = {"dock." + DaysAgo(100), "dock." + DaysAgo(80),
                                    "dock." + DaysAgo(70), "dock." + DaysAgo(60),
                                    "power." + DaysAgo(400)};
         w.insert(files.begin(), files.end());
         return w;
       }()},
      {"the defaults keep all of these", {}, newestVersion, kNow, {}},
      {"no versions kept: off", {0, 30}, newestVersion, kNow, {}},
      {"no days kept: off", {3, 0}, newestVersion, kNow, {}},
      {"no index: nothing is known to be in use", {3, 30}, "", kNow, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Names(Prunable(objects, c.newest, newest, c.rule, c.now)), c.want);
  }

  // Newer than the newest index: kept however old by the rule's numbers.
  const std::vector<ListObject> later = {{"dock", DaysAgo(300), 1},
                                         {"dock", DaysAgo(200), 1},
                                         {"index", DaysAgo(250), 1},
                                         {"dock", DaysAgo(100), 1}};
  // With one version and one day, the 200-day dock would go by the numbers, but it is newer than
  // the 250-day index, which cannot name it yet. Only the 300-day one is older than that index.
  EXPECT_EQ(Names(Prunable(later, DaysAgo(250), ModuleIndex(), {1, 1}, kNow)),
            std::set<std::string>{"dock." + DaysAgo(300)});
}

// Pruning a seeded account on each store.
class PruneTest : public WorldSuite<::testing::TestWithParam<const char*>> {
 protected:
  // Converting to std::string makes the comparisons with store names compare text, not pointers.
  std::string Store() const { return GetParam(); }

  // A connection to the account, as a machine has one.
  std::shared_ptr<storage::CloudStorage> Connect(const storage::TokenSource* tokens,
                                                 const std::string& prefix) {
    const std::string store = Store();
    // The factory captures this and the connection uses the caller's tokens, so neither the
    // fixture nor the tokens may go away before it.
    auto conn = std::make_shared<storage::CloudStorage>(
        tokens, "hw-prune",
        [this, store, prefix](const storage::TokenSource* t, const std::string&) {
          return Result<storage::Storage>(
              storage::Storage(t, prefix, world_->OpenBucket(store, t)));
        });
    // ASSERT macros need a void function, so a failure here is thrown and fails the test that way.
    if (auto r = conn->Rebuild(); !r) throw std::runtime_error(r.error().Text());
    return conn;
  }

  // An account with years of history: dock versions every day for 130
  // days, index versions every day for 110 days, a wallpaper file's 40
  // versions of half a year ago and five power versions of a year ago. The
  // newest index names a dock version of 120 days ago, and its base an
  // index of 105 days ago. Returns the names the default rule deletes.
  std::set<std::string> Seed(const std::string& prefix, std::int64_t now) {
    auto bucket = world_->OpenBucket(Store(), tokens_.get());
    const auto version = [&](std::int64_t days) {
      return fmt::format("{:010}0000", now - days * kDay);
    };
    std::set<std::string> gone;
    for (int d = 0; d < 130; ++d) {
      world_->Put(Store(), *bucket, prefix + "/dock." + version(d), "{}");
      // Days 0 to 99 are the hundred newest and stay; of the thirty older ones, day 120 is in use,
      // so 29 go.
      if (d >= 100 && d != 120) gone.insert(prefix + "/dock." + version(d));
    }
    // Day 0 is left out because the newest index is written below with real content. With it there
    // are 110, of which days 100 to 109 except 105 go: nine.
    for (int d = 1; d < 110; ++d) {
      world_->Put(Store(), *bucket, prefix + "/index." + version(d), "{}");
      if (d >= 100 && d != 105) gone.insert(prefix + "/index." + version(d));
    }
    ModuleIndex newest;
    newest.Dock = version(120);
    newest.Base = version(105);
    world_->Put(Store(), *bucket, prefix + "/index." + version(0), newest.Bytes());
    // None of these forty enters the expected deletions: the default rule keeps more file versions
    // than the 32 of the small rules above.
    for (int d = 180; d < 220; ++d)
      world_->Put(Store(), *bucket, prefix + "/background/files/w." + version(d), "img");
    for (int d = 365; d < 370; ++d)
      world_->Put(Store(), *bucket, prefix + "/power." + version(d), "{}");
    return gone;
  }

  // Must be set before Seed runs, and must outlive the connections that hold a plain pointer to
  // it.
  std::unique_ptr<storage::testing::FixedTokens> tokens_;
};

TEST_P(PruneTest, DeletesExactlyWhatTheRuleAllowsAlsoWhenTwoMachinesPruneAtOnce) {
  // Read once, so that seeding and every prune measure ages from the same second.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (const int machines : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} machines", machines));
    // Each store and machine count gets its own user, and so its own prefix: 5201 and 5202 for
    // minio, 5211 and 5212 for the next. Names left by one pass cannot disturb the counts of
    // another.
    const std::int64_t uid = 5200 + machines +
                             (Store() == "minio"            ? 0
                              : Store() == devcloud::kUpyun ? 10
                                                            : 20);
    tokens_ = world_->SignIn(fmt::format("prune-{}-{}", Store(), uid), uid);
    const std::string prefix = World::Prefix(uid);
    const std::set<std::string> gone = Seed(prefix, now);
    const auto before = world_->Names(Store(), prefix + "/");
    ASSERT_EQ(before.size(), 130u + 110u + 40u + 5u);
    ASSERT_EQ(gone.size(), 29u + 9u);

    std::vector<std::shared_ptr<storage::CloudStorage>> conns;
    // Connecting happens before any thread starts, because an exception leaving a thread would end
    // the whole process.
    for (int m = 0; m < machines; ++m) conns.push_back(Connect(tokens_.get(), prefix));
    // Sized up front, so each thread writes its own element and no lock is needed; the elements
    // are read only after the joins.
    std::vector<Result<Pruned>> results(machines, Pruned{});
    std::vector<std::thread> threads;
    for (int m = 0; m < machines; ++m)
      threads.emplace_back([&, m] { results[m] = Prune(*conns[m], Retention{}, now); });
    for (auto& t : threads) t.join();
    // Whoever lists after the other deleted finds less to delete.
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_LE(r->deleted, gone.size());
    }
    if (machines == 1) {
      EXPECT_EQ(results[0]->deleted, gone.size());
    }

    // Everything seeded minus the expected deletions, so the comparison catches both a version
    // wrongly deleted and one left behind.
    std::set<std::string> want;
    for (const auto& n : before) {
      if (!gone.count(n)) want.insert(n);
    }
    const auto after = world_->Names(Store(), prefix + "/");
    EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), want);

    // Once pruned, nothing more goes.
    auto again = Prune(*conns[0], Retention{}, now);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->deleted, 0u);
  }
}

TEST_P(PruneTest, AnAccountWithoutAnIndexOrWithAnUnreadableOneKeepsEverything) {
  const std::int64_t uid = 5250 + (Store() == "minio" ? 0 : Store() == devcloud::kUpyun ? 1 : 2);
  tokens_ = world_->SignIn(fmt::format("prune-none-{}", uid), uid);
  const std::string prefix = World::Prefix(uid);
  auto bucket = world_->OpenBucket(Store(), tokens_.get());
  for (int d = 400; d < 420; ++d)
    world_->Put(Store(), *bucket, prefix + "/dock." + fmt::format("{:010}0000", kNow - d * kDay),
                "{}");
  auto conn = Connect(tokens_.get(), prefix);
  // By its numbers this rule would spare just one of the twenty docks, so zero deletions come from
  // the lack of an index.
  auto none = Prune(*conn, {1, 1}, kNow);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->deleted, 0u);

  world_->Put(Store(), *bucket, prefix + "/index." + fmt::format("{:010}0000", kNow), "not json");
  auto unreadable = Prune(*conn, {1, 1}, kNow);
  // An index that cannot be parsed is an error, not the same as having none, and the twenty docks
  // and the index itself all remain.
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(world_->Names(Store(), prefix + "/").size(), 21u);
}

// The store's name becomes the suffix of each test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stores, PruneTest,
                         ::testing::Values("minio", devcloud::kUpyun, devcloud::kUcloud),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace orrery::sync
