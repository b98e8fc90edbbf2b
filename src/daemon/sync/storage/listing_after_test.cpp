// "latest" without the whole history, on the three stores: a listing that
// starts after a known version (or after a point in time, for a machine
// that knows none) gives the version the full listing gives, across page
// boundaries, and lists only what is newer where the store can start a
// listing after a name. And the metadata a version keeps (the machine that
// uploaded it), which the listing does not carry, read back from each store.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "sync/storage/storage.h"
#include "sync/storage/storage_test_util.h"

namespace orrery::storage {
namespace {

using testing::CountingBucket;
using testing::FixedTokens;
using testing::World;
using testing::WorldSuite;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Version(std::int64_t seconds, int n) { return fmt::format("{:010}{:04}", seconds, n); }

// One store with one account; the storage's bucket counts what it lists.
class ListingAfterTest : public WorldSuite<::testing::TestWithParam<const char*>> {
 protected:
  void SetUp() override {
    const std::int64_t uid = 5100 + ++users_;
    tokens_ = world_->SignIn("after-" + std::to_string(uid), uid);
    prefix_ = World::Prefix(uid);
    // S3 with pages of five names; the signed stores page by 1000.
    auto driver = world_->OpenBucket(Store(), tokens_.get(), 5);
    counting_ = std::make_shared<CountingBucket>(driver);
    storage_.emplace(tokens_.get(), prefix_, counting_);
  }

  std::string Store() const { return GetParam(); }
  // Versions of a key: over a few pages either way.
  int Spread() const { return Store() == "minio" ? 40 : 1200; }

  void Put(const std::string& key) {
    world_->Put(Store(), *storage_->Bucket(), prefix_ + "/" + key, key);
  }

  // The greatest version as a listing of every version gives it.
  std::string FullListingAnswer(const std::string& key) {
    auto all = storage_->Versions(ctx_, key);
    EXPECT_TRUE(all) << all.error().Text();
    std::string greatest;
    for (const auto& o : *all) greatest = std::max(greatest, o.Version);
    return greatest;
  }

  static int users_;
  std::unique_ptr<FixedTokens> tokens_;
  std::string prefix_;
  std::shared_ptr<CountingBucket> counting_;
  std::optional<Storage> storage_;
  const Context ctx_ = Context::WithTimeout(std::chrono::seconds(120));
};

int ListingAfterTest::users_ = 0;

TEST_P(ListingAfterTest, TheNewestVersionIsTheFullListingsWhateverIsKnown) {
  // Three keys whose newest versions are an hour, 200 days and three years
  // old, each with versions every two hours before that, and names that are
  // not versions of them around.
  const std::int64_t now = Now();
  struct History {
    std::string key;
    std::int64_t newest;  // Unix seconds
  };
  const History histories[] = {
      {"index", now - 3600}, {"dock", now - 200 * 86400}, {"power", now - 3 * 365 * 86400}};
  for (const auto& h : histories) {
    for (int i = 0; i < Spread(); ++i) Put(h.key + "." + Version(h.newest - i * 7200, i % 7));
    Put(h.key + ".1234");                             // not a version
    Put(h.key + "2." + Version(now + 86400, 0));      // another key
    Put(h.key + "es." + Version(h.newest + 100, 0));  // another key, greater
    // (s3rver pages in the order of its files, where a bare name and a
    // directory do not sort as their keys: the signed stores only.)
    if (Store() != "minio") {
      Put(h.key);                                    // bare
      Put(h.key + "/x." + Version(now + 86400, 0));  // below the key
    }
  }

  for (const auto& h : histories) {
    SCOPED_TRACE(h.key);
    const std::string want = FullListingAnswer(h.key);
    ASSERT_EQ(want, Version(h.newest, 0));
    const std::string middle = Version(h.newest - (Spread() / 2) * 7200, (Spread() / 2) % 7);
    const struct {
      const char* what;
      std::string known;
    } cases[] = {
        {"nothing known", ""},
        {"the oldest", Version(h.newest - (Spread() - 1) * 7200, (Spread() - 1) % 7)},
        {"one from the middle", middle},
        {"the newest itself", want},
        {"a version that is not there, between two", Version(h.newest - 3600, 9)},
        {"a version greater than any there (removed since)", Version(now + 3600, 0)},
        {"not a version", "latest"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      counting_->Reset();
      auto got = storage_->Get(ctx_, h.key, GetOptions{kLatest, c.known});
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Version, want);
      EXPECT_EQ(got->Content, h.key + "." + want);
      auto latest = storage_->Latest(ctx_, h.key, c.known == "latest" ? "" : c.known);
      ASSERT_TRUE(latest) << latest.error().Text();
      if (c.known != Version(now + 3600, 0)) {
        EXPECT_EQ(*latest, want);
      }
    }

    if (!storage_->Bucket()->CanStartAfter()) continue;
    // What is listed no longer grows with the history: after the newest
    // version only the names that sort after it, and after one from the
    // middle only the half that is newer.
    counting_->Reset();
    ASSERT_TRUE(storage_->Latest(ctx_, h.key, want));
    EXPECT_LE(counting_->listed, 4u);
    counting_->Reset();
    ASSERT_TRUE(storage_->Latest(ctx_, h.key, middle));
    EXPECT_LE(counting_->listed, static_cast<std::size_t>(Spread() / 2 + 4));
    if (h.key == "index") {
      // A machine that knows nothing finds a newest version of an hour ago
      // in the last day's names.
      counting_->Reset();
      ASSERT_TRUE(storage_->Latest(ctx_, h.key));
      EXPECT_LE(counting_->listed, 12u + 4u);
    }
  }
}

TEST_P(ListingAfterTest, VersionsAfterOneAreExactlyTheNewerOnes) {
  const std::int64_t now = Now();
  std::vector<std::string> all;
  for (int i = 0; i < Spread(); ++i) {
    all.push_back(Version(now - 86400 - i * 600, i % 10));
    Put("screensaver." + all.back());
  }
  Put("screensaver2." + Version(now, 0));
  std::sort(all.begin(), all.end());
  for (const std::size_t from : {std::size_t{0}, all.size() / 3, all.size() - 1}) {
    auto newer = storage_->Versions(ctx_, "screensaver", all[from]);
    ASSERT_TRUE(newer) << newer.error().Text();
    std::vector<std::string> got;
    for (const auto& o : *newer) got.push_back(o.Version);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                                            all.end()))
        << "after " << all[from];
  }
}

TEST_P(ListingAfterTest, AVersionKeepsItsMetadataWhateverItsBytes) {
  const std::map<std::string, std::string> meta = {
      {"machine", "Zoë's laptop: 100% \"home\"\t/ünïcode"}, {"by2", "a"}};
  auto with = storage_->Set(ctx_, "dock", "{}", SetOptions{.NewVersion = true, .Metadata = meta});
  ASSERT_TRUE(with) << with.error().Text();
  auto without = storage_->Set(ctx_, "dock", "{}", SetOptions{.NewVersion = true});
  ASSERT_TRUE(without) << without.error().Text();

  auto got = storage_->Metadata(ctx_, "dock", *with);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("machine"), meta.at("machine"));
  EXPECT_EQ(*got, meta);
  auto none = storage_->Metadata(ctx_, "dock", *without);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  auto missing = storage_->Metadata(ctx_, "dock", Version(Now() + 86400, 1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound)) << missing.error().Text();

  // A name outside the stores' common rules is refused before any request.
  counting_->Reset();
  auto bad = storage_->Set(ctx_, "dock", "{}", SetOptions{.Metadata = {{"machine-name", "x"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(counting_->requests, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, ListingAfterTest,
                         ::testing::Values("minio", devcloud::kUpyun, devcloud::kUcloud),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace orrery::storage
