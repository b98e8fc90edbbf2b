// The versioned store, backend discovery and the process-wide connection,
// through devcloud against the real S3 server behind the signature check.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/digest.h"
#include "sync/storage/backend.h"
#include "sync/storage/cloud.h"
#include "sync/storage/s3.h"
#include "sync/storage/storage.h"
#include "sync/storage/storage_test_util.h"
#include "sync/storage/ucloud.h"
#include "sync/storage/upyun.h"

namespace orrery::storage {
namespace {

using testing::FixedTokens;
using testing::World;
using testing::WorldSuite;

// The server world is shared between the tests, and SetUp deletes no stored objects. Tests
// therefore keep apart by account number: what one writes lies under its own "sync/<uid>/". A new
// test that writes needs an unused number, because many checks compare the complete list of stored
// names.
class StorageWorldTest : public WorldSuite<> {
 protected:
  // Resets what the tests count and script, so that CountRequests and Refusals() speak of the
  // current test and a scripted answer left unused by one test cannot reach the next.
  void SetUp() override {
    world_->s3->ClearCheck();
    world_->dc.ClearScripts();
    world_->dc.ClearRequests();
  }

  // The caller owns the returned source, and a Storage keeps a plain pointer to it. Tests declare
  // the tokens before the Storage, so that they are destroyed after it.
  std::unique_ptr<FixedTokens> SignIn(std::int64_t uid, const std::string& storage = "minio") {
    return world_->SignIn("user-" + std::to_string(uid), uid, storage);
  }
  // A storage made the way the connection makes it.
  static Storage Make(const TokenSource* tokens) {
    // This runs the real discovery, so it leaves requests in the log. A failure throws because
    // ASSERT_* cannot be used in a function that returns a value; GoogleTest reports the exception
    // as a failure of the test.
    auto s = NewStorage(tokens, "hw-1");
    if (!s) throw std::runtime_error(s.error().Text());
    return *s;
  }
  // The same, with listing pages of page_size names.
  static Storage MakePaged(const TokenSource* tokens, int page_size) {
    // Discovery supplies just the path prefix here; the bucket is opened directly, since the page
    // size has to be chosen by the test.
    auto backend = Backend(tokens);
    if (!backend) throw std::runtime_error("no backend");
    return Storage(tokens, backend->PathPrefix, world_->OpenBucket("minio", tokens, page_size));
  }
  std::size_t CountRequests(const std::string& full_path) const {
    return world_->dc.RequestsTo(full_path).size();
  }
  // Builds a version by hand: Version(1700000000, 1) is "17000000000001". The zero padding makes
  // byte order agree with number order, which "latest" relies on. Seconds beyond ten digits or n
  // above 9999 would give more than 14 characters, and the name would then be listed as a bare
  // key.
  static std::string Version(std::int64_t seconds, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010lld%04d", static_cast<long long>(seconds), n);
    return buf;
  }

  // GoogleTest makes a new fixture for each test, so the 60 seconds start with the test and cover
  // its requests together, not one by one.
  const Context ctx_ = Context::WithTimeout(std::chrono::seconds(60));
};

// ---- the versioned store ----

TEST_F(StorageWorldTest, SetWithAndWithoutNewVersion) {
  auto tokens = SignIn(3001);
  const Storage s = Make(tokens.get());
  EXPECT_EQ(s.prefix(), "sync/3001");

  auto bare = s.Set(ctx_, "dock", "bare data");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(*bare, "");
  EXPECT_EQ(world_->s3->StoredNames("sync/3001/"), std::vector<std::string>{"sync/3001/dock"});

  // Taken before the write, so the first ten digits of the version may equal it, when both fall in
  // one second, but not be smaller.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto v = s.Set(ctx_, "dock", "versioned data", SetOptions{.NewVersion = true});
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->size(), kVersionLength);
  EXPECT_GE(std::stoll(v->substr(0, 10)), before);
  // The versioned write adds an object beside the bare one and does not replace it; the three
  // reads below depend on both being there.
  EXPECT_EQ(world_->s3->StoredNames("sync/3001/"),
            (std::vector<std::string>{"sync/3001/dock", "sync/3001/dock." + *v}));

  auto got_bare = s.Get(ctx_, "dock");
  ASSERT_TRUE(got_bare);
  EXPECT_EQ(got_bare->Content, "bare data");
  EXPECT_EQ(got_bare->Version, "");
  auto got_exact = s.Get(ctx_, "dock", GetOptions{*v});
  ASSERT_TRUE(got_exact);
  EXPECT_EQ(got_exact->Content, "versioned data");
  auto got_latest = s.Get(ctx_, "dock", GetOptions{kLatest});
  ASSERT_TRUE(got_latest) << got_latest.error().Text();
  EXPECT_EQ(got_latest->Version, *v);
  EXPECT_EQ(got_latest->Content, "versioned data");
  EXPECT_TRUE(world_->s3->Refusals().empty());
}

TEST_F(StorageWorldTest, LatestIsTheGreatestVersionOfExactlyTheKey) {
  auto tokens = SignIn(3002);
  const Storage s = Make(tokens.get());
  // The two differ in the last digit alone, so the four ordering digits decide between them, not
  // the seconds.
  const std::string v1 = Version(1700000000, 1), v2 = Version(1700000000, 2);
  // The order of writing is chosen to mislead: the oldest version of "index" is written last, so
  // taking the newest write would be wrong. "index2" and "indexes/x" begin with the same letters
  // and carry greater versions, so a search that did not insist on the exact key would return one
  // of theirs.
  for (const auto& [key, version] :
       {std::pair{"index", v1}, std::pair{"index", v2},
        std::pair{"index", std::string()},  // bare: no version
        std::pair{"index2", Version(1800000000, 0)}, std::pair{"indexes/x", Version(1900000000, 0)},
        std::pair{"index", Version(1600000000, 9)}}) {
    const std::string name = s.ToPath(key, version);
    // Written through the bucket because Set takes its versions from the server and could not
    // store these. The content is the object's own name, so the read further down shows which
    // object was fetched.
    ASSERT_TRUE(s.Bucket()->WriteAll(ctx_, name, name, MD5(name)));
  }
  auto latest = s.Latest(ctx_, "index");
  ASSERT_TRUE(latest) << latest.error().Text();
  EXPECT_EQ(*latest, v2);
  auto got = s.Get(ctx_, "index", GetOptions{kLatest});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "sync/3002/index." + v2);
  EXPECT_TRUE(world_->s3->Refusals().empty());
}

TEST_F(StorageWorldTest, LatestAcrossListingPages) {
  auto tokens = SignIn(3008);
  // Two names per page. (Only versioned names here: s3rver pages in the
  // order of its files, where "dock" sorts after "dock.<version>", and so
  // skips a bare name that falls on a page boundary; S3 pages by key.)
  const Storage s = MakePaged(tokens.get(), 2);
  std::string greatest;
  // Seven names at two per page take at least four pages. The greatest, "17000000090009", is
  // written in the middle, so neither the first nor the last write is the answer.
  for (int i : {3, 7, 1, 9, 4, 8, 2}) {
    const std::string v = Version(1700000000 + i, i);
    greatest = std::max(greatest, v);
    ASSERT_TRUE(s.Bucket()->WriteAll(ctx_, s.ToPath("multi", v), v, MD5(v)));
  }
  // A neighbouring key with a later version, which must not be taken for a version of "multi".
  ASSERT_TRUE(
      s.Bucket()->WriteAll(ctx_, s.ToPath("multi2", Version(1800000000, 0)), "x", MD5("x")));
  world_->s3->ClearCheck();
  auto got = s.Get(ctx_, "multi", GetOptions{kLatest});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Version, greatest);
  EXPECT_EQ(got->Content, greatest);
}

TEST_F(StorageWorldTest, ListTurnsNamesBackIntoKeysAndVersions) {
  auto tokens = SignIn(3003);
  const Storage s = Make(tokens.get());
  const std::string v = Version(1700000001, 0);
  // The names try the rule for versions from several sides. "dock.abcd" has an extension of four
  // characters and stays a key; the dot in "a.b/dock" stands before the last slash and starts no
  // extension; the two names ending in ".17000000010000" have exactly 14 characters there and are
  // split into key and version.
  for (const char* name :
       {"sync/3003/dock", "sync/3003/a.b/dock", "sync/3003/dock.abcd",
        "sync/3003/background/files/greeter.17000000010000", "sync/3003/dock.17000000010000"}) {
    ASSERT_TRUE(s.Bucket()->WriteAll(ctx_, name, "12345", MD5("12345")));
  }
  // An account whose prefix begins with this one's.
  auto other_tokens = SignIn(30030);
  // "sync/30030/dock" also begins with the text "sync/3003". If the listing did not end the
  // account prefix at a slash, this object would turn up in the sets compared below.
  const Storage other = Make(other_tokens.get());
  ASSERT_TRUE(other.Set(ctx_, "dock", "x"));

  // Reads a listing to its end. The end arrives as an error value, so the loop stops at the first
  // failure and then checks that it was the end and nothing else. Results go into a set, so the
  // comparisons do not depend on listing order.
  auto listed = [&](const std::string& prefix) {
    std::set<std::tuple<std::string, std::string, std::int64_t>> out;
    auto it = s.List(ctx_, ListOptions{prefix});
    for (;;) {
      auto o = it.Next(ctx_);
      if (!o) {
        EXPECT_TRUE(o.error().Is(blob::ErrEndOfList)) << o.error().Text();
        EXPECT_EQ(o.error().Text(), blob::ErrEndOfList.Text());  // not wrapped
        break;
      }
      out.emplace(o->Key, o->Version, o->Size);
    }
    return out;
  };
  using T = std::tuple<std::string, std::string, std::int64_t>;
  EXPECT_EQ(listed(""), (std::set<T>{{"dock", "", 5},
                                     {"a.b/dock", "", 5},
                                     {"dock.abcd", "", 5},
                                     {"background/files/greeter", v, 5},
                                     {"dock", v, 5}}));
  // The prefix is plain text and need not be a whole key: "background" finds
  // "background/files/greeter".
  EXPECT_EQ(listed("background"), (std::set<T>{{"background/files/greeter", v, 5}}));
  EXPECT_TRUE(world_->s3->Refusals().empty());
}

TEST_F(StorageWorldTest, MissingKeysAndVersions) {
  auto tokens = SignIn(3004);
  const Storage s = Make(tokens.get());
  auto latest = s.Get(ctx_, "nothing", GetOptions{kLatest});
  ASSERT_FALSE(latest);
  // Asking for "latest" fails while looking for a version, hence the "Latest: " context; the reads
  // of a bare key and of an exact version below return the error without any. Callers should
  // compare the root cause, not the text.
  EXPECT_EQ(latest.error().Text(), "Latest: key or version does not Found");
  EXPECT_EQ(latest.error().RootCause().Text(), ErrNotFound.Text());
  EXPECT_TRUE(latest.error().Is(ErrNotFound));

  for (const auto& version : {std::string(), Version(1700000000, 0)}) {
    auto r = s.Get(ctx_, "nothing", GetOptions{version});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "key or version does not Found") << version;
  }
  auto removed = s.Remove(ctx_, "nothing");
  ASSERT_FALSE(removed);
  // Remove has its own text for a key without versions, different from that of ErrNotFound.
  EXPECT_EQ(removed.error().Text(), "Not Found");
}

TEST_F(StorageWorldTest, RemoveOneVersionOrEveryVersionOfTheKey) {
  auto tokens = SignIn(3005);
  const Storage s = Make(tokens.get());
  std::vector<std::string> versions;
  // The server issues versions in increasing order, so versions[2] is the greatest of the three.
  for (int i = 0; i < 3; ++i) versions.push_back(*s.Set(ctx_, "wm", "d", {.NewVersion = true}));
  // "wm2" begins with "wm"; it has to survive the removal of every version of "wm".
  const std::string keep = *s.Set(ctx_, "wm2", "d", {.NewVersion = true});

  ASSERT_TRUE(s.Remove(ctx_, "wm", DeleteOptions{versions[0]}));
  EXPECT_EQ(*s.Latest(ctx_, "wm"), versions[2]);
  ASSERT_TRUE(s.Remove(ctx_, "wm"));
  EXPECT_EQ(world_->s3->StoredNames("sync/3005/"),
            std::vector<std::string>{"sync/3005/wm2." + keep});
  // The versions are gone after the previous call, so removing the key again finds nothing and
  // fails. Removing a whole key is not repeatable without an error.
  EXPECT_EQ(s.Remove(ctx_, "wm").error().Text(), "Not Found");
}

TEST_F(StorageWorldTest, EmptyPrefixStoresUnderTheKeyItself) {
  // Straight at the server (the check allows only account prefixes).
  auto client = S3Client::New({.endpoint = world_->s3->UpstreamURL(),
                               .access_key_id = "S3RVER",
                               .secret_access_key = "S3RVER"});
  ASSERT_TRUE(client);
  auto tokens = SignIn(3006);
  // With an empty prefix the object name must be the key alone, without a leading slash. The token
  // source is still needed, because new versions come from the sync server and not from the
  // bucket.
  const Storage s(tokens.get(), "", *(*client)->OpenBucket(test::S3Store::kBucket));
  auto v = s.Set(ctx_, "rootdock", "x", {.NewVersion = true});
  ASSERT_TRUE(v) << v.error().Text();
  const auto names = world_->s3->StoredNames("rootdock");
  EXPECT_EQ(names, std::vector<std::string>{"rootdock." + *v});
  EXPECT_EQ(*s.Latest(ctx_, "rootdock"), *v);
}

TEST_F(StorageWorldTest, VersionsIncreaseAndFollowTheRenewedToken) {
  auto tokens = SignIn(3007);
  const Storage s = Make(tokens.get());
  // Starts empty, which sorts before any version, so the first comparison holds. The strings are
  // compared byte by byte, the same order in which "latest" is chosen. Requests this close
  // together can fall within one second, where the last four digits alone keep the order.
  std::string last;
  for (int i = 0; i < 20; ++i) {
    auto v = s.NewVersion();
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_GT(*v, last);
    last = *v;
  }
  // The session renews its token; the old one ends.
  const std::string old_token = *tokens->Token();
  auto renewed = world_->dc.OpenSession("user-3007").first;
  // Changes the source that the existing Storage points to. The Storage has to ask it for the
  // token at each request; a copy taken at creation would still send the old one.
  tokens->Set(renewed, 3007);
  auto v = s.Set(ctx_, "dock", "after renewal", {.NewVersion = true});
  ASSERT_TRUE(v) << v.error().Text();
  auto requests = world_->dc.RequestsTo("/sync/api/v1/timeVersion");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Cookie("token"), renewed);
  EXPECT_NE(renewed, old_token);
}

// The session renews its token while a version is asked for: the request
// went with the token the server has just dropped, and is asked again
// once with the new one. A token that stays refused fails as before.
TEST_F(StorageWorldTest, AVersionAskedDuringARenewalIsAskedAgainWithTheNewToken) {
  // Hands out one token at the first call and another from then on, as if a renewal fell between
  // two calls. The counter is mutable because Token() is const, and it has no lock, so use it from
  // one thread.
  class RenewingTokens : public TokenSource {
   public:
    RenewingTokens(std::string first, std::string then) : first_(first), then_(then) {}
    Result<std::string> Token() const override { return calls_++ == 0 ? first_ : then_; }
    std::int64_t UserID() const override { return 3008; }

   private:
    std::string first_, then_;
    mutable int calls_ = 0;
  };
  auto tokens = SignIn(3008);
  const std::string renewed = *tokens->Token();
  const std::string dropped = "a-token-the-server-dropped";
  // Guards the setup: if the server accepted this token, the first request would succeed and no
  // second one would be made.
  ASSERT_FALSE(world_->dc.TokenValid(dropped));
  // Discovery runs with the valid token and lends its prefix and bucket to the storages below. Its
  // requests are then cleared from the log, and the renewing source has not been called yet, so
  // the version request gets the first token.
  const Storage discovered = Make(tokens.get());
  world_->dc.ClearRequests();
  RenewingTokens renewing(dropped, renewed);
  auto v = Storage(&renewing, discovered.prefix(), discovered.Bucket()).NewVersion();
  ASSERT_TRUE(v) << v.error().Text();
  auto requests = world_->dc.RequestsTo("/sync/api/v1/timeVersion");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Cookie("token"), dropped);
  EXPECT_EQ(requests[1].Cookie("token"), renewed);

  world_->dc.ClearRequests();
  // Both calls give the same token. As the source has nothing newer to offer, the request is not
  // repeated: one request, then the error.
  RenewingTokens stale(dropped, dropped);
  auto refused = Storage(&stale, discovered.prefix(), discovered.Bucket()).NewVersion();
  ASSERT_FALSE(refused);
  EXPECT_EQ(world_->dc.RequestsTo("/sync/api/v1/timeVersion").size(), 1u);
}

// ---- faults of discovery, credentials and versions: each writes nothing
// and the next call tries again ----

TEST_F(StorageWorldTest, DiscoveryFailuresHaveTheirTexts) {
  // One row per fault. "before" may be null and runs after sign-in, so it can spoil a token that
  // was valid; "scripts" replaces the server's answers for the given paths.
  struct Case {
    const char* name;
    std::string storage;                       // the account's backend
    std::function<void(FixedTokens&)> before;  // token source changes
    std::vector<std::pair<std::string, devcloud::Answer>> scripts;
    std::string want;  // exact text, or prefix when ending with "*"
  };
  const std::string backend = "/cloud/api/v1/backend", auth = "/sync/api/v1/minio/auth";
  const Case cases[] = {
      {"error member",
       "error",
       nullptr,
       {},
       "Backend: Backend: storage not opened for this account(7001)"},
      {"upper-case service", "MINIO", nullptr, {}, "Unknown service"},
      {"unknown service", "ftp", nullptr, {}, "Unknown service"},
      {"empty token",
       "minio",
       [](FixedTokens& t) { t.Set("", 1); },
       {},
       "Backend: Backend get Token empty"},
      {"token error",
       "minio",
       [](FixedTokens& t) { t.SetError(Error("no login or login expire")); },
       {},
       "Backend: no login or login expire"},
      {"undecodable backend",
       "minio",
       nullptr,
       {{backend, {.status = 200, .body = "{not json"}}},
       "Backend: Decode response: *"},
      {"backend member of another type",
       "minio",
       nullptr,
       {{backend, {.body = R"({"service":5})"}}},
       "Backend: Decode response: *"},
      {"backend cut short",
       "minio",
       nullptr,
       {{backend, {.body = R"({"service":"minio","pathPrefix":"x"})", .truncate = true}}},
       "Backend: Http do: *"},
      {"credentials refused",
       "minio",
       nullptr,
       {{auth, {.status = 500, .body = "oops"}}},
       "minio service token errors"},
      {"credentials endpoint not a URL",
       "minio",
       nullptr,
       {{auth,
         {.body =
              R"({"access_key_id":"a","secret_access_key":"b","bucket":"orrery-sync","minio_url":"ftp://x"})"}}},
       "minio service connect error"},
      {"credentials without bucket",
       "minio",
       nullptr,
       {{auth,
         {.body =
              R"({"access_key_id":"a","secret_access_key":"b","bucket":"","minio_url":"127.0.0.1:1"})"}}},
       "Unknown service"},
      {"bad expiration",
       "minio",
       nullptr,
       {{auth,
         {.body =
              R"({"access_key_id":"a","secret_access_key":"b","bucket":"orrery-sync","minio_url":"127.0.0.1:1","expiration":"soon"})"}}},
       "minio service token errors"},
  };
  std::int64_t uid = 3100;
  // Accounts run from 3101 to 3112, one per row, so a row does not inherit the session of another.
  // They share the beginning "sync/31", which the check after the loop uses to show that no failed
  // connection stored anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokens = SignIn(++uid, c.storage);
    if (c.before) c.before(*tokens);
    for (const auto& [path, answer] : c.scripts) world_->dc.Script("GET", path, answer);
    // A new connector for each row; one that had already connected could answer from its existing
    // connection instead of running discovery.
    CloudConnector connector;
    auto conn = connector.Connect(tokens.get(), "hw-1");
    ASSERT_FALSE(conn);
    const std::string text = conn.error().Text();
    if (c.want.ends_with("*"))
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 1))) << text;
    else
      EXPECT_EQ(text, c.want);
    // The next call asks again and, with the server healthy, connects.
    if (c.storage == "minio") {
      // Two rows emptied the token or made the source fail, so a valid session is set again before
      // the second attempt.
      tokens->Set(world_->dc.OpenSession("user-" + std::to_string(uid)).first, uid);
      auto again = connector.Connect(tokens.get(), "hw-1");
      EXPECT_TRUE(again) << again.error().Text();
    }
  }
  EXPECT_TRUE(world_->s3->StoredNames("sync/31").empty());
}

TEST_F(StorageWorldTest, SignedStoresOpenTheirDriversOverHttpsByDefault) {
  for (const char* service : {"upyun", "ucloud"}) {
    // The second letter tells the two apart: "upyun" gets account 3201, "ucloud" 3202.
    const std::int64_t uid = service[1] == 'p' ? 3201 : 3202;
    auto tokens = SignIn(uid, service);
    auto backend = Backend(tokens.get());
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->Service, service);
    EXPECT_EQ(backend->Bucket, std::string("orrery-sync-") + service);
    auto s = NewStorage(tokens.get(), "hw-1");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->prefix(), World::Prefix(uid));
    // The bucket's dynamic type shows which driver was opened. Nothing is read or written through
    // it; the test stops at the configured bucket name and endpoint.
    if (auto* up = dynamic_cast<upyunBucket*>(s->Bucket().get())) {
      EXPECT_EQ(up->Bucket(), "orrery-sync-upyun");
      EXPECT_EQ(std::string(up->Scheme()) + "://" + up->Host(), kUpyunDefaultEndpoint);
    } else if (auto* uc = dynamic_cast<ucloudBucket*>(s->Bucket().get())) {
      EXPECT_EQ(uc->Bucket(), "orrery-sync-ucloud");
      EXPECT_EQ(std::string(uc->Scheme()) + "://" + uc->Host(), kUcloudDefaultEndpoint);
    } else {
      ADD_FAILURE() << service << " opened another driver";
    }
  }
}

TEST_F(StorageWorldTest, VersionFaultsWriteNothing) {
  auto tokens = SignIn(3300);
  const Storage s = Make(tokens.get());
  const std::string path = "/sync/api/v1/timeVersion";
  // Length alone does not make a version: "17000000/01234" has 14 characters, but its slash would
  // change the path of the object. The number 17000000001234 has the right digits and still fails,
  // since the member must be a JSON string.
  const std::pair<devcloud::Answer, const char*> cases[] = {
      {{.body = "{}"}, "NewVersion: decode result: timeVersion \"\" is not a version"},
      {{.body = R"({"timeVersion":"12345"})"},
       "NewVersion: decode result: timeVersion \"12345\" is not a version"},
      {{.body = R"({"timeVersion":"17000000/01234"})"},
       "NewVersion: decode result: timeVersion \"17000000/01234\" is not a version"},
      {{.body = R"({"timeVersion":17000000001234})"},
       "NewVersion: decode result: timeVersion is not a string"},
      {{.status = 401, .body = "not json"}, "NewVersion: decode result: *"},
  };
  for (const auto& [answer, want] : cases) {
    world_->dc.Script("GET", path, answer);
    // The version is fetched before anything is written, so a failure here leaves neither a bare
    // nor a versioned object behind.
    auto v = s.Set(ctx_, "dock", "data", {.NewVersion = true});
    ASSERT_FALSE(v) << want;
    const std::string w = want;
    if (w.ends_with("*"))
      EXPECT_TRUE(v.error().Text().starts_with(w.substr(0, w.size() - 1))) << v.error().Text();
    else
      EXPECT_EQ(v.error().Text(), w);
  }
  EXPECT_TRUE(world_->s3->StoredNames("sync/3300/").empty());
  EXPECT_TRUE(s.Set(ctx_, "dock", "data", {.NewVersion = true}));
}

TEST_F(StorageWorldTest, StoreFaultsKeepTheirContext) {
  auto tokens = SignIn(3301);
  const Storage s = Make(tokens.get());
  // The object has to exist, so that the failed reads below come from the scripted faults and not
  // from a missing key.
  ASSERT_TRUE(s.Set(ctx_, "dock", "data"));

  world_->s3->Script(
      {{"method", "PUT"}, {"status", 500}, {"body", "<Error><Code>InternalError</Code></Error>"}});
  auto w = s.Set(ctx_, "dock", "new");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text().starts_with("WriteAll spath:sync/3301/dock: S3 PUT"))
      << w.error().Text();

  world_->s3->Script({{"method", "GET"}, {"path_has", "/dock"}, {"status", 500}});
  auto r = s.Get(ctx_, "dock");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("ReadAll: S3 GET")) << r.error().Text();

  // Matches the listing request by its query. The listing fails before any object is read, so the
  // error carries the context of the search for the latest version.
  world_->s3->Script({{"method", "GET"}, {"query_has", "list-type"}, {"body", "not XML"}});
  auto l = s.Get(ctx_, "dock", GetOptions{kLatest});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Text().starts_with("Latest: Next: Next: S3 list")) << l.error().Text();
  // A broken listing must not look like a missing key, or a caller could take stored settings for
  // absent ones.
  EXPECT_FALSE(l.error().Is(ErrNotFound));

  // The answer is held for 3000 ms against a deadline of 300 ms, so the context ends first. The
  // cause stays recognisable through whatever context is added to it.
  world_->s3->Script({{"method", "GET"}, {"path_has", "/dock"}, {"delay_ms", 3000}});
  auto slow = s.Get(Context::WithTimeout(std::chrono::milliseconds(300)), "dock");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded)) << slow.error().Text();
  // And afterwards all is well again.
  EXPECT_TRUE(s.Get(ctx_, "dock"));
}

// ---- the process-wide connection ----

TEST(CloudConnectTest, NoTokenSource) {
  auto c = CloudConnect(nullptr, "hw-1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "empty token");
}

TEST_F(StorageWorldTest, TwoThreadsMakeOneConnection) {
  auto tokens = SignIn(3400);
  // The 200 ms delay holds the first discovery open long enough for the other thread to call
  // Connect meanwhile. Without it one thread could finish first, and the test would not exercise
  // two overlapping calls.
  world_->dc.Script("GET", "/cloud/api/v1/backend",
                    {.body = R"({"service":"minio","pathPrefix":"sync/3400"})",
                     .delay = std::chrono::milliseconds(200)});
  CloudConnector connector;
  // Both start as failures, so a result that was never assigned would fail the check. Each thread
  // writes its own variable and is joined before the read, so no lock is needed.
  Result<std::shared_ptr<CloudStorage>> a = Fail("unset"), b = Fail("unset");
  std::thread t1([&] { a = connector.Connect(tokens.get(), "hw-1"); });
  std::thread t2([&] { b = connector.Connect(tokens.get(), "hw-1"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(CountRequests("/cloud/api/v1/backend"), 1u);
  EXPECT_EQ(CountRequests("/sync/api/v1/minio/auth"), 1u);
}

TEST_F(StorageWorldTest, ConnectionCallsRunUnderTheirDeadline) {
  auto tokens = SignIn(3401);
  // Gives calls on the connection 500 ms; the scripted answer below takes 3000 ms.
  CloudConnector connector(nullptr, std::chrono::milliseconds(500));
  auto conn = connector.Connect(tokens.get(), "hw-1");
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Set("dock", "data", {}));
  world_->s3->Script({{"method", "GET"}, {"path_has", "/dock"}, {"delay_ms", 3000}});
  auto r = (*conn)->Get("dock", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Text();
  // The time limit starts anew with each call. The Get above used up its 500 ms, yet this call
  // still reaches the store and gets a proper answer, so a timeout does not spoil the connection.
  auto latest = (*conn)->GetLatest("nothing");
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().Is(ErrNotFound));
}

TEST_F(StorageWorldTest, AnotherAccountGetsItsOwnConnection) {
  auto alice = SignIn(3500);
  CloudConnector connector;
  auto conn = connector.Connect(alice.get(), "hw-1");
  ASSERT_TRUE(conn);
  auto v = (*conn)->Set("dock", "alice's dock", {.NewVersion = true});
  ASSERT_TRUE(v);

  // Bob signs in on the same running program.
  world_->SignIn("user-3501", 3501);
  // The same source object now reports another token and user. The connector is not told of the
  // change; it has to notice it from the source at the next Connect.
  alice->Set(world_->dc.OpenSession("user-3501").first, 3501);
  auto again = connector.Connect(alice.get(), "hw-1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->get(), conn->get());  // the same handle, a new connection behind it
  EXPECT_EQ((*again)->core()->prefix(), "sync/3501");
  // Both accounts use the key "dock". Finding nothing here shows that the handle no longer reads
  // under the first account's prefix.
  auto bobs = (*again)->GetLatest("dock");
  ASSERT_FALSE(bobs);
  EXPECT_TRUE(bobs.error().Is(ErrNotFound)) << bobs.error().Text();
  ASSERT_TRUE((*again)->Set("dock", "bob's dock", {.NewVersion = true}));
  EXPECT_EQ(world_->s3->StoredNames("sync/3500/").size(), 1u);
  EXPECT_EQ(world_->s3->StoredNames("sync/3501/").size(), 1u);
  // One discovery for each of the two accounts.
  EXPECT_EQ(CountRequests("/cloud/api/v1/backend"), 2u);
  // The same account again: nothing is made anew.
  ASSERT_TRUE(connector.Connect(alice.get(), "hw-1"));
  EXPECT_EQ(CountRequests("/cloud/api/v1/backend"), 2u);
  EXPECT_TRUE(world_->s3->Refusals().empty());
}

TEST_F(StorageWorldTest, ExpiredCredentialsAreRenewed) {
  auto tokens = SignIn(3600);
  // The lifetime counts when credentials are issued, so it is set before Connect and put back
  // right after: the first credentials last one second, the renewed ones an hour.
  world_->dc.SetS3CredentialsTTL(std::chrono::seconds(1));
  CloudConnector connector;
  auto conn = connector.Connect(tokens.get(), "hw-1");
  world_->dc.SetS3CredentialsTTL(std::chrono::seconds(3600));
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Past the expiration: the next run connects again before any request.
  ASSERT_TRUE(connector.Connect(tokens.get(), "hw-1"));
  EXPECT_EQ(CountRequests("/sync/api/v1/minio/auth"), 2u);
  // Goes through the handle obtained before the renewal; callers that keep it need not fetch a new
  // one.
  auto v = (*conn)->Set("dock", "data", {.NewVersion = true});
  EXPECT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(world_->s3->Refusals().empty());
}

TEST_F(StorageWorldTest, RefusedCredentialsRebuildOncePerRun) {
  auto tokens = SignIn(3601);
  // Credentials that expire as soon as they are issued: every connection
  // made with them is refused by the store.
  world_->dc.SetS3CredentialsTTL(std::chrono::seconds(0));
  CloudConnector connector;
  auto conn = connector.Connect(tokens.get(), "hw-1");
  ASSERT_TRUE(conn);
  // Refused, made again once, refused again: the error comes back.
  auto first = (*conn)->Set("dock", "data", {});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(blob::ErrUnauthorized)) << first.error().Text();
  // One request from Connect and one from the rebuild after the refusal.
  EXPECT_EQ(CountRequests("/sync/api/v1/minio/auth"), 2u);
  // No Connect came in between, so this is still the same run and its one rebuild is spent. The
  // call fails without asking for credentials again, which keeps a store that refuses everything
  // from causing a request for each write.
  auto second = (*conn)->Set("dock", "data", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(CountRequests("/sync/api/v1/minio/auth"), 2u);  // once per run

  // The store accepts credentials again; the next run makes a new
  // connection and the refused write goes through on the first try.
  world_->dc.SetS3CredentialsTTL(std::chrono::seconds(3600));
  ASSERT_TRUE(connector.Connect(tokens.get(), "hw-1"));
  auto ok = (*conn)->Set("dock", "data", {});
  EXPECT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(world_->s3->StoredNames("sync/3601/"), std::vector<std::string>{"sync/3601/dock"});
}

TEST_F(StorageWorldTest, RefusedRequestIsRetriedOnNewCredentials) {
  auto tokens = SignIn(3602);
  // The first credentials are already expired when issued; those fetched for the rebuild are good.
  // The write thus meets exactly one refusal and then succeeds without the caller noticing.
  world_->dc.SetS3CredentialsTTL(std::chrono::seconds(0));
  CloudConnector connector;
  auto conn = connector.Connect(tokens.get(), "hw-1");
  world_->dc.SetS3CredentialsTTL(std::chrono::seconds(3600));
  ASSERT_TRUE(conn);
  auto v = (*conn)->Set("dock", "data", {.NewVersion = true});
  ASSERT_TRUE(v) << v.error().Text();
  // One refusal and two credential requests together show the path: refused, connected again,
  // repeated once.
  EXPECT_EQ(world_->s3->Refusals().size(), 1u);
  EXPECT_EQ(CountRequests("/sync/api/v1/minio/auth"), 2u);
}

}  // namespace
}  // namespace orrery::storage
