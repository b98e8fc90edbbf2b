// The UpYun and UCloud drivers against devcloud's stand-ins of the two
// stores, every request signed by devcloud's signing endpoint: objects,
// listings and their paging, range reads, metadata, the stores' error
// answers, refused signatures, signing failures and deadlines; and the
// versioned store over each of them, as backend discovery builds it.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/digest.h"
#include "base/text.h"
#include "sync/storage/backend.h"
#include "sync/storage/storage.h"
#include "sync/storage/storage_test_util.h"
#include "sync/storage/ucloud.h"
#include "sync/storage/upyun.h"

namespace orrery::storage {
namespace {

using testing::World;
using testing::WorldSuite;
using namespace std::chrono_literals;

// Signs through the real signer, then lets a test change what is sent.
class TamperingAuth : public signing::Authorizer {
 public:
  using Edit =
      std::function<void(signing::AuthOptions*, std::vector<std::pair<std::string, std::string>>*)>;
  TamperingAuth(std::shared_ptr<const signing::Authorizer> real, Edit edit)
      : real_(std::move(real)), edit_(std::move(edit)) {}

  // Runs the edit twice around the real signer. In the first pass it gets the options and a
  // scratch list that is thrown away, in the second a null options pointer and the signed headers.
  // An edit must therefore test its options pointer before using it, while an edit of the headers
  // also runs once, without effect, on the scratch list.
  Result<net::HeaderSet> Authorization(const signing::AuthOptions& options) const override {
    // The edit works on a copy, so the driver still sends the request it meant to send; only the
    // signature is made for something else.
    signing::AuthOptions o = options;
    std::vector<std::pair<std::string, std::string>> unused;
    edit_(&o, &unused);  // a first pass may change what is signed
    auto h = real_->Authorization(o);
    if (!h) return h;
    auto items = h->Items();
    edit_(nullptr, &items);  // a second pass may change what is sent
    // The header set is built anew from the edited list, so a header the edit erased is really
    // absent from the request and not just empty.
    net::HeaderSet out;
    for (const auto& [k, v] : items) out.Set(k, v);
    return out;
  }

 private:
  std::shared_ptr<const signing::Authorizer> real_;
  Edit edit_;
};

// Erases every entry of that exact spelling before adding the new one, so no duplicate can remain.
// Names are compared with regard to case and must be spelled as the signer's set lists them.
// Without a value the header is only removed.
void SetHeader(std::vector<std::pair<std::string, std::string>>* items, const std::string& name,
               std::optional<std::string> value) {
  std::erase_if(*items, [&](const auto& h) { return h.first == name; });
  if (value) items->emplace_back(name, *value);
}

class SignedStoreTest : public WorldSuite<> {
 protected:
  // Leftover scripted answers and recorded requests are dropped, and the counter gives each test
  // an account of its own: the first gets user 3001, the second 3002. As object names start with
  // the account's prefix, tests do not see each other's objects. Tokens must exist before any
  // bucket is opened, since Signer() uses them.
  void SetUp() override {
    world_->dc.ClearScripts();
    world_->dc.ClearRequests();
    ++users_;
    tokens_ = world_->SignIn("signed-" + std::to_string(users_), 3000 + users_);
  }

  std::shared_ptr<const signing::Authorizer> Signer(const std::string& cloud) const {
    // The fixture keeps ownership of the tokens and hands over a bare pointer, so a signer and any
    // bucket holding it must not be used after the fixture is gone.
    return std::make_shared<orrerySyncAuth>(cloud, "hw-signed", tokens_.get());
  }
  // Without an argument the bucket signs through the real signing endpoint; a test passes its own
  // authorizer to spoil the signature.
  std::shared_ptr<upyunBucket> Upyun(std::shared_ptr<const signing::Authorizer> auth = nullptr) {
    return OpenUpyunBucket(world_->dc.options().upyun_bucket, auth ? auth : Signer("upyun"),
                           world_->dc.UpyunEndpoint());
  }
  std::shared_ptr<ucloudBucket> Ucloud(std::shared_ptr<const signing::Authorizer> auth = nullptr) {
    return OpenUcloudBucket(world_->dc.options().ucloud_bucket, auth ? auth : Signer("ucloud"),
                            world_->dc.UcloudEndpoint());
  }
  // The requests the stand-in of store received.
  std::vector<devcloud::Request> StoreRequests(const std::string& store) const {
    // Keeps the recorded order, so tests can index the result as first request, second request.
    // Calls to the signing endpoint are recorded under another server and drop out here, which is
    // why the exact counts in the tests cover store traffic alone.
    std::vector<devcloud::Request> out;
    for (auto& r : world_->dc.Requests()) {
      if (r.server == store) out.push_back(std::move(r));
    }
    return out;
  }
  // UpYun carries the bucket in the path. UCloud carries it in the host name, so tests of that
  // store use a slash and the object name alone.
  std::string UpyunPath(const std::string& name) const {
    return "/" + world_->dc.options().upyun_bucket + "/" + name;
  }
  // Uses the same number as the sign-in in SetUp; the two have to change together, or the tests
  // would write outside their account's prefix.
  std::string Prefix() const { return World::Prefix(3000 + users_); }

  static int users_;
  std::unique_ptr<testing::FixedTokens> tokens_;
  // The clock starts when the fixture is constructed, so the 30 seconds cover the whole test and
  // not each call.
  const Context ctx_ = Context::WithTimeout(30s);
};

int SignedStoreTest::users_ = 0;

// ---- both stores ----

class BothStoresTest : public SignedStoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Each call builds a new bucket, so state kept in an earlier one cannot help a later call. The
  // parameter is turned into a string so that the text is compared and not two pointers.
  std::shared_ptr<blob::Bucket> Open() {
    if (std::string(GetParam()) == devcloud::kUpyun) return Upyun();
    return Ucloud();
  }
  const std::string& BucketName() const {
    return std::string(GetParam()) == devcloud::kUpyun ? world_->dc.options().upyun_bucket
                                                       : world_->dc.options().ucloud_bucket;
  }
};

TEST_P(BothStoresTest, ObjectsRoundTripUnderTheirExactNames) {
  auto bucket = Open();
  const std::string p = Prefix();
  // The length is given because the data holds zero bytes, at which a plain C string would end. It
  // counts 8 bytes of PNG signature, 4 of chunk length and 4 of chunk name, 16 in all.
  const std::string png("\x89PNG\x0d\x0a\x1a\x0a\x00\x00\x00\x0dIHDR", 16);
  const std::pair<std::string, std::string> objects[] = {
      {p + "/dock.16990000001234", R"({"position":"bottom"})"},
      {p + "/background/files/greeter.16990000001234", png},
      {p + "/odd name/a+b@c~d%e&f=g?h#i/ü.json", "odd"},
      {p + "/empty", ""},
  };
  for (const auto& [name, data] : objects) {
    auto w = bucket->WriteAll(ctx_, name, data, MD5(data));
    ASSERT_TRUE(w) << name << ": " << w.error().Text();
    auto stored = world_->dc.FindObject(GetParam(), BucketName(), name);
    ASSERT_TRUE(stored) << name << " is not stored under its own name";
    EXPECT_EQ(stored->data, data) << name;
    auto r = bucket->ReadAll(ctx_, name);
    ASSERT_TRUE(r) << name << ": " << r.error().Text();
    EXPECT_EQ(*r, data) << name;
  }
  // No content type is passed to WriteAll, so the stored type comes from the data: the JSON text
  // counts as plain text, while the PNG signature is recognized.
  EXPECT_EQ(world_->dc.FindObject(GetParam(), BucketName(), objects[0].first)->content_type,
            "text/plain; charset=utf-8");
  EXPECT_EQ(world_->dc.FindObject(GetParam(), BucketName(), objects[1].first)->content_type,
            "image/png");

  // The name full of reserved characters is used for the delete too, as that request is built on a
  // path of its own, apart from the read and the write.
  const std::string& odd = objects[2].first;
  ASSERT_TRUE(bucket->Delete(ctx_, odd));
  auto gone = bucket->ReadAll(ctx_, odd);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(bucket->IsNotExist(gone.error())) << gone.error().Text();
  EXPECT_TRUE(gone.error().RootCause().Is(signing::ErrNotFound)) << gone.error().Text();
  // Deleting is not idempotent at this level: a second delete reports the missing object, and
  // callers who do not mind have to test for it with IsNotExist.
  auto again = bucket->Delete(ctx_, odd);
  ASSERT_FALSE(again);
  EXPECT_TRUE(bucket->IsNotExist(again.error())) << again.error().Text();
}

TEST_P(BothStoresTest, ListingReturnsEveryVersionOfAKey) {
  auto bucket = Open();
  const std::string p = Prefix();
  std::set<std::string> want;
  // Steps of 100 up to 2400 give 25 versions of one key, which differ only in the number after the
  // dot.
  for (int i = 0; i < 2500; i += 100) {
    const std::string name = p + "/index." + std::to_string(1699000000 + i) + "0000";
    ASSERT_TRUE(bucket->WriteAll(ctx_, name, "x", MD5("x")));
    want.insert(name);
  }
  // A neighbour under the same account that must stay out of the listing, as it does not begin
  // with the index prefix.
  ASSERT_TRUE(bucket->WriteAll(ctx_, p + "/dock.16990000000000", "x", MD5("x")));

  // Small pages through the driver's own paging.
  std::set<std::string> got;
  std::string token;
  int pages = 0;
  // An empty token asks for the first page, and an empty next token marks the last one. The insert
  // check catches a page served twice, and the cap of 100 ends the loop if a driver keeps
  // returning the same token.
  do {
    auto page = bucket->ListPage(ctx_, p + "/index", token);
    ASSERT_TRUE(page) << page.error().Text();
    for (const auto& o : page->objects) {
      EXPECT_EQ(o.size, 1) << o.name;
      EXPECT_TRUE(got.insert(o.name).second) << o.name << " listed twice";
    }
    token = page->next_token;
    ASSERT_LT(++pages, 100);
  } while (!token.empty());
  // Comparing whole sets shows missing versions as well as strangers such as the dock object.
  EXPECT_EQ(got, want);
}

// Covers the full path from discovery to the versioned store. The third sign-in argument names the
// backend of the new account, and numbers from 3900 keep that account apart from the one SetUp
// made.
TEST_P(BothStoresTest, TheVersionedStoreWorksOverTheBackendTheServerNames) {
  // Backend discovery names this store for a new account.
  auto tokens = world_->SignIn(std::string("backend-") + GetParam(), 3900 + users_, GetParam());
  test::ScopedEnv upyun(kUpyunEndpointSetting, world_->dc.UpyunEndpoint());
  test::ScopedEnv ucloud(kUcloudEndpointSetting, world_->dc.UcloudEndpoint());
  auto storage = NewStorage(tokens.get(), "hw-backend");
  ASSERT_TRUE(storage) << storage.error().Text();
  EXPECT_EQ(storage->prefix(), World::Prefix(3900 + users_));

  // A new account: nothing there yet (UpYun has no directory for it).
  auto none = storage->Get(ctx_, "index", GetOptions{kLatest});
  // The error looked for here is the versioned store's own ErrNotFound, not the drivers'
  // signing::ErrNotFound: an account without any objects has to look like a missing key and not
  // like a failed listing.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().RootCause().Is(ErrNotFound)) << none.error().Text();

  auto v1 = storage->Set(ctx_, "index", "one", {.NewVersion = true});
  ASSERT_TRUE(v1) << v1.error().Text();
  auto v2 = storage->Set(ctx_, "index", "two", {.NewVersion = true});
  ASSERT_TRUE(v2) << v2.error().Text();
  // This key begins with the text of the other one, so a listing by the bare prefix would mix them
  // up. The test reads it again after the removal to show that only exact matches of the key were
  // removed.
  ASSERT_TRUE(storage->Set(ctx_, "index2", "other", {.NewVersion = true}));
  // An empty value is a value: the later read must succeed with empty content and not report the
  // key as missing.
  ASSERT_TRUE(storage->Set(ctx_, "background/files/greeter", "", {.NewVersion = true}));

  auto latest = storage->Get(ctx_, "index", GetOptions{kLatest});
  ASSERT_TRUE(latest) << latest.error().Text();
  // The newest version wins although the first one may still be stored; both the version and the
  // content are compared, so they must belong together.
  EXPECT_EQ(latest->Version, *v2);
  EXPECT_EQ(latest->Content, "two");
  auto empty = storage->Get(ctx_, "background/files/greeter", GetOptions{kLatest});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Content, "");

  ASSERT_TRUE(storage->Remove(ctx_, "index"));
  auto removed = storage->Get(ctx_, "index", GetOptions{kLatest});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().RootCause().Is(ErrNotFound)) << removed.error().Text();
  EXPECT_TRUE(storage->Get(ctx_, "index2", GetOptions{kLatest}));
}

TEST_P(BothStoresTest, RequestsWithForgedOrMisappliedSignaturesAreRefused) {
  const std::string name = Prefix() + "/dock.16990000001234";
  // Written with an honest signature, so that the reads below fail for the signature alone and not
  // because the object is missing.
  ASSERT_TRUE(Open()->WriteAll(ctx_, name, "kept", MD5("kept")));
  const std::string old_date = "Mon, 02 Jan 2006 15:04:05 GMT";
  struct Case {
    const char* what;
    TamperingAuth::Edit edit;
    const char* upyun;   // the error the UpYun stand-in answers with
    const char* ucloud;  // and the UCloud one
  };
  // The first three cases send a signature that does not fit the request, the last two a request
  // whose date is missing or replaced after signing. The date cases expect a date error and not a
  // signature error, so the tests can tell the two refusals apart.
  const Case cases[] = {
      {"forged signature",
       [](signing::AuthOptions*, auto* h) {
         // Runs on the scratch list in the first pass and on the real headers in the second; only
         // the second has an effect.
         if (h) SetHeader(h, "Authorization", "UPYUN devcloud:Zm9yZ2Vk");
       },
       "API: 40100005: signature error", "API: 20001: signature not match"},
      {"signed for another object",
       [](signing::AuthOptions* o, auto*) {
         // Only the signed path grows by a letter. The driver still asks for the original name, so
         // signature and request disagree.
         if (o) o->Path += "x";
       },
       "API: 40100005: signature error", "API: 20001: signature not match"},
      {"signed for another method",
       [](signing::AuthOptions* o, auto*) {
         // The store sees a GET or an upload that carries a signature made for a delete.
         if (o) o->Method = "DELETE";
       },
       "API: 40100005: signature error", "API: 20001: signature not match"},
      {"no date",
       [](signing::AuthOptions*, auto* h) {
         // The signature itself is untouched here; removing the header alone is enough for the
         // refusal.
         if (h) SetHeader(h, "Date", std::nullopt);
       },
       "API: 40100001: need date header", "API: 20002: date expired or missing"},
      {"another date",
       [old_date](signing::AuthOptions*, auto* h) {
         if (h) SetHeader(h, "Date", old_date);
       },
       "API: 40100002: date offset error", "API: 20002: date expired or missing"},
  };
  for (const auto& c : cases) {
    auto auth = std::make_shared<TamperingAuth>(Signer(GetParam()), c.edit);
    std::shared_ptr<blob::Bucket> bucket;
    if (std::string(GetParam()) == devcloud::kUpyun)
      bucket = Upyun(auth);
    else
      bucket = Ucloud(auth);
    auto r = bucket->ReadAll(ctx_, name);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), std::string(GetParam()) == devcloud::kUpyun ? c.upyun : c.ucloud)
        << c.what;
    // For the write it is enough that it fails; the wording is compared for the read only. The
    // lookup after the loop then shows that none of the five refused uploads changed the object.
    auto w = bucket->WriteAll(ctx_, name, "changed", MD5("changed"));
    EXPECT_FALSE(w) << c.what;
  }
  EXPECT_EQ(world_->dc.FindObject(GetParam(), BucketName(), name)->data, "kept");
}

TEST_P(BothStoresTest, AContentMD5ThatDoesNotMatchTheBodyIsRefused) {
  const std::string name = Prefix() + "/dock";
  // The digest belongs to another text than the body, as if the data had been damaged on its way.
  // The store must refuse it and keep nothing, which the last lookup checks.
  auto w = Open()->WriteAll(ctx_, name, "sent", MD5("meant"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), std::string(GetParam()) == devcloud::kUpyun
                                  ? "API: 40000006: content md5 not match"
                                  : "API: 20004: content md5 not match");
  EXPECT_FALSE(world_->dc.FindObject(GetParam(), BucketName(), name));
}

// Each case breaks the signing at another point: before the call for lack of a token, in the token
// source, and in the endpoint's answer. In all of them read, write and delete must fail without a
// single request reaching the store.
TEST_P(BothStoresTest, SigningFailuresSendNothing) {
  const std::string name = Prefix() + "/dock";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* cause;  // the signer's error
  };
  const std::string signature = "/cloud/api/v1/" + std::string(GetParam()) + "/signature";
  const Case cases[] = {
      {"no token", [&] { tokens_->Set("", 1); }, "storage Authorization get Token empty"},
      {"token source fails", [&] { tokens_->SetError(Error("keyring locked")); }, "keyring locked"},
      {"signing refused",
       [&] {
         // Three answers are queued because the loop below makes three calls that each need a
         // signature: a read, a write and a delete.
         for (int i = 0; i < 3; ++i)
           world_->dc.Script(
               "POST", signature,
               {.status = 403, .body = R"({"error":{"code":7002,"msg":"no storage"}})"});
       },
       "Auth: no storage(7002)"},
  };
  for (const auto& c : cases) {
    // A new session undoes what the case before did to the tokens, so the cases do not depend on
    // their order.
    auto session = world_->dc.OpenSession("signed-" + std::to_string(users_));
    tokens_->Set(session.first, 3000 + users_);
    world_->dc.ClearScripts();
    world_->dc.ClearRequests();
    // Has to come after the clearing above, which would otherwise wipe the refusals that the last
    // case scripts.
    c.arrange();
    auto bucket = Open();
    auto r = bucket->ReadAll(ctx_, name);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), std::string("NewRequest: Authorization: ") + c.cause) << c.what;
    auto w = bucket->WriteAll(ctx_, name, "x", MD5("x"));
    ASSERT_FALSE(w) << c.what;
    // Only the end of the text is compared, as the write may put other words in front of the
    // signer's error than the read does.
    EXPECT_TRUE(w.error().Text().ends_with(std::string("Authorization: ") + c.cause))
        << w.error().Text();
    auto d = bucket->Delete(ctx_, name);
    ASSERT_FALSE(d) << c.what;
    EXPECT_TRUE(StoreRequests(GetParam()).empty()) << c.what;
  }
}

// The scripted answer is held back for 5 seconds while the caller allows 300 milliseconds, so a
// call that ignored its context would return the late success and fail the test.
TEST_P(BothStoresTest, EveryRequestEndsAtTheCallersDeadline) {
  const std::string name = Prefix() + "/slow";
  // A script matches by path, and the two stores put the bucket in different places, so the path
  // has to be built per store.
  const std::string path =
      std::string(GetParam()) == devcloud::kUpyun ? UpyunPath(name) : "/" + name;
  auto bucket = Open();
  struct Case {
    const char* method;
    std::function<Result<>(const Context&)> call;
  };
  // The stores differ in the upload's method, PUT against POST. The other two methods are the same
  // for both.
  const Case cases[] = {
      {std::string(GetParam()) == devcloud::kUpyun ? "PUT" : "POST",
       [&](const Context& c) { return bucket->WriteAll(c, name, "x", MD5("x")); }},
      {"DELETE", [&](const Context& c) { return bucket->Delete(c, name); }},
      {"GET",
       [&](const Context& c) -> Result<> {
         // Drops the content that was read, so that the read fits the same signature as the other
         // two calls.
         auto r = bucket->ReadAll(c, name);
         if (!r) return Fail(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    world_->dc.Script(c.method, path, {.status = 200, .delay = 5s});
    // The context is made just before the call, as its time starts running at once.
    auto r = c.call(Context::WithTimeout(300ms));
    ASSERT_FALSE(r) << c.method;
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << c.method << ": " << r.error().Text();
  }
}

// Runs each of the tests above once per store; the value is what GetParam() returns.
INSTANTIATE_TEST_SUITE_P(Stores, BothStoresTest,
                         ::testing::Values(devcloud::kUpyun, devcloud::kUcloud));

// ---- UpYun ----

using UpyunTest = SignedStoreTest;

// The prefix is split at its last slash: the part up to it names the directory to ask for, and the
// rest, here dock, filters the names found in it. The store therefore lists more than the caller
// gets to see.
TEST_F(UpyunTest, ListingAPrefixListsItsDirectoryAndKeepsTheNamePart) {
  auto bucket = Upyun();
  const std::string p = Prefix();
  for (const char* n : {"a/b/dock.1", "a/b/dock.2", "a/b/docker", "a/b/index.1", "a/b/dock/sub.1",
                        "a/b/c/dock.3", "a/bdock"}) {
    ASSERT_TRUE(bucket->WriteAll(ctx_, p + "/" + n, "12345", MD5("12345")));
  }
  world_->dc.ClearRequests();
  // The options are passed by pointer because the driver writes the page size it used back into
  // them: 0 becomes 1000, which is also what the request must carry.
  signing::ListOptions options{.Prefix = p + "/a/b/dock", .PageSize = 0};
  auto page = bucket->ListPaged(ctx_, &options);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(options.PageSize, 1000);
  std::vector<std::string> keys;
  // Cuts off the account prefix and its slash, to make the expected names short. Of the seven
  // objects, index.1 fails the name filter, as does the directory c, and bdock lies one directory
  // higher.
  for (const auto& o : page->Objects) keys.push_back(o.Key.substr(p.size() + 1));
  // A sub-directory is listed like an object; what is inside it is not.
  EXPECT_EQ(keys, (std::vector<std::string>{"a/b/dock", "a/b/dock.1", "a/b/dock.2", "a/b/docker"}));
  // Index 1 is dock.1, because the directory dock sorts in front of it. The size is that of the
  // five bytes written above.
  EXPECT_EQ(page->Objects[1].Size, 5);
  EXPECT_LT(std::chrono::abs(page->Objects[1].ModTime - std::chrono::system_clock::now()), 60s);
  EXPECT_TRUE(page->NextPageToken.empty());

  auto sent = StoreRequests(devcloud::kUpyun);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The path ends in a slash and stops at the directory; the name part never reaches the store.
  EXPECT_EQ(sent[0].raw_path, UpyunPath(p + "/a/b/"));
  EXPECT_EQ(sent[0].Header("X-List-Limit"), "1000");
  EXPECT_EQ(sent[0].Header("X-List-Iter"), "");
}

TEST_F(UpyunTest, TheIteratorPagesOnUntilTheEndMarkerOrAnEmptyHeader) {
  auto bucket = Upyun();
  const std::string p = Prefix();
  // Five objects in pages of two need three requests, holding two, two and one.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(bucket->WriteAll(ctx_, p + "/k" + std::to_string(i), "", MD5("")));
  world_->dc.ClearRequests();
  signing::ListOptions options{.Prefix = p + "/k", .PageSize = 2};
  std::vector<std::string> tokens;
  std::size_t listed = 0;
  // The same options are used again with the token of the page before. A page is counted before
  // its token is tested, since the last page has objects too.
  for (;;) {
    auto page = bucket->ListPaged(ctx_, &options);
    ASSERT_TRUE(page) << page.error().Text();
    listed += page->Objects.size();
    if (page->NextPageToken.empty()) break;
    tokens.push_back(page->NextPageToken);
    options.PageToken = page->NextPageToken;
  }
  EXPECT_EQ(listed, 5u);
  auto sent = StoreRequests(devcloud::kUpyun);
  // Exactly three: the token that ends the listing has to be recognized on the third page, or a
  // fourth request would follow. The headers checked next show that each token is handed back
  // unchanged.
  ASSERT_EQ(sent.size(), 3u);  // the end marker ended it
  EXPECT_EQ(sent[1].Header("X-List-Iter"), tokens[0]);
  EXPECT_EQ(sent[2].Header("X-List-Iter"), tokens[1]);

  // An empty iterator header ends the listing too.
  world_->dc.Script("GET", UpyunPath(p + "/"),
                    {.body = "k0\tN\t0\t1699000000", .headers = {{"x-upyun-list-iter", ""}}});
  // This page holds a record, so it is the empty header alone that ends the listing and not the
  // lack of objects.
  signing::ListOptions again{.Prefix = p + "/k"};
  auto page = bucket->ListPaged(ctx_, &again);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Objects.size(), 1u);
  EXPECT_TRUE(page->NextPageToken.empty());
}

TEST_F(UpyunTest, ListingBodiesAreReadAsTabSeparatedRecords) {
  // A record has four fields: name, type, size and time. The first record sets the number for the
  // rest, so three fields at the start give a bad result, while three in the second record give a
  // wrong number of fields. Quoted names may hold tabs, and doubled quotes inside them stand for
  // one. Blank lines and carriage returns at line ends are passed over.
  const struct {
    const char* body;
    const char* error;  // empty: parsed
    std::vector<std::string> keys;
  } cases[] = {
      {"dock\tN\t3\t1699000000\nindex\tN\t4\t1699000001\n", "", {"d/dock"}},
      {"dock\tN\t3\t1699000000\r\n\r\n\"do\tck\"\tN\t3\t1\n", "", {"d/dock", "d/do\tck"}},
      {"\"dock \"\"x\"\"\"\tN\t3\t1", "", {"d/dock \"x\""}},
      {"", "", {}},
      {"dock\tN\t3\n", "Parse List: bad result", {}},
      {"dock\tN\t3\t1\nindex\tN\t3\n", "Parse List: record on line 2: wrong number of fields", {}},
      {"do\"ck\tN\t3\t1\n", "Parse List: record on line 1: bare \" in non-quoted-field", {}},
      {"\"dock\tN\t3\t1\n",
       "Parse List: record on line 1: extraneous or missing \" in quoted-field",
       {}},
      {"dock\tN\tthree\t1\n", "Parse file size: invalid decimal number \"three\"", {}},
      {"dock\tN\t3\tyesterday\n", "Parse file date: invalid decimal number \"yesterday\"", {}},
      // Records not kept are not read further.
      {"index\tN\tx\ty\ndock\tN\t1\t2\n", "", {"d/dock"}},
  };
  for (const auto& c : cases) {
    // With directory d/ and name part do, the record dock becomes the key d/dock, while index is
    // dropped. Dropping comes before the numbers are parsed, so a record with x as its size does
    // no harm if its name does not match.
    auto page = ParseUpyunList(c.body, "d/", "do");
    // Tests the first character, which is the terminator for an empty text.
    if (*c.error) {
      ASSERT_FALSE(page) << c.body;
      EXPECT_EQ(page.error().Text(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(page) << c.body << ": " << page.error().Text();
    std::vector<std::string> keys;
    for (const auto& o : page->Objects) keys.push_back(o.Key);
    EXPECT_EQ(keys, c.keys) << c.body;
  }
}

// A prefix that was never written gives an empty page and no error. The versioned store depends on
// this for new accounts, where the first lookup of a key has to end in a plain not found.
TEST_F(UpyunTest, AMissingDirectoryListsAsEmpty) {
  signing::ListOptions options{.Prefix = Prefix() + "/never/written"};
  auto page = Upyun()->ListPaged(ctx_, &options);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_TRUE(page->Objects.empty());
  EXPECT_TRUE(page->NextPageToken.empty());
}

TEST_F(UpyunTest, ErrorAnswersCarryTheCodeAndItsDescription) {
  auto bucket = Upyun();
  const std::string name = Prefix() + "/dock";
  // The error text is made of the code header and its description. Without a header both the code
  // is empty and the description reads unknown, hence the two colons in a row. A status of 404
  // alone does not mean a missing object: only code 40400001 does, and 40400002 gives an ordinary
  // error although its text says not found.
  const struct {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* text;  // empty: success
    bool not_exist;
  } cases[] = {
      {200, {}, "", false},
      {404, {{"X-Error-Code", "40400001"}}, "API: Not Found", true},
      {404, {}, "API: : unknown", false},
      {404, {{"X-Error-Code", "40400002"}}, "API: 40400002: not found", false},
      {429, {{"X-Error-Code", "42900001"}}, "API: 42900001: too many requests", false},
      {401, {{"X-Error-Code", "40300006"}}, "API: 40300006: authorization has expired", false},
      {401, {{"X-Error-Code", "40100005"}}, "API: 40100005: signature error", false},
      {503, {{"X-Error-Code", "50300044"}}, "API: 50300044: ", false},
      // Only 200 is success.
      {204, {}, "API: : unknown", false},
  };
  for (const auto& c : cases) {
    // The answer is scripted for a delete because a delete has no body to interpret, so the result
    // depends on status and header alone.
    world_->dc.Script("DELETE", UpyunPath(name), {.status = c.status, .headers = c.headers});
    auto r = bucket->Delete(ctx_, name);
    if (!*c.text) {
      EXPECT_TRUE(r) << c.status << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(bucket->IsNotExist(r.error()), c.not_exist) << c.text;
    // Checks the root cause as well as the predicate, so the two ways of asking cannot drift
    // apart.
    EXPECT_EQ(r.error().RootCause().Is(signing::ErrNotFound), c.not_exist) << c.text;
  }
}

TEST_F(UpyunTest, TheErrorTableHoldsTheListedCodesOnly) {
  // An empty code reads unknown, but a code the table does not hold gives an empty text.
  // Neighbours such as 40000038, which has a text, and 40000039, which has none, catch a lookup
  // that treats a whole range as known. Near misses, seven digits or a leading sign, must not be
  // taken for a number in the table.
  const std::pair<const char*, const char*> cases[] = {
      {"", "unknown"},
      {"40000006", "content md5 not match"},
      {"40100001", "need date header"},
      {"40100002", "date offset error"},
      {"40100005", "signature error"},
      {"40300006", "authorization has expired"},
      {"40400001", "file or directory not found"},
      {"42900001", "too many requests"},
      {"40000038", "bad request"},
      {"40000039", ""},
      {"40010028", ""},
      {"40010029", "bad request"},
      {"40011063", ""},
      {"40100021", "unauthorized"},
      {"40100022", ""},
      {"50300004", ""},
      {"50300019", ""},
      {"50300037", ""},
      {"50300043", "service unavailable"},
      {"50300044", ""},
      {"4040001", ""},
      {"+4040001", ""},
      {"abc", ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(UpyunErrorText(code), text) << code;
}

TEST_F(UpyunTest, RangeReadsServeTheAskedBytes) {
  auto bucket = Upyun();
  const std::string name = Prefix() + "/digits";
  ASSERT_TRUE(bucket->WriteAll(ctx_, name, "0123456789", MD5("0123456789")));
  // A negative length reads to the end, and a negative offset counts as 0, so -3 with length 2
  // gives the first two bytes. A length past the end is cut: offset 8 with 100 gives 89. Offset 20
  // lies behind all ten bytes and gives an empty read, not an error.
  const struct {
    std::int64_t offset, length;
    const char* want;
  } cases[] = {{0, -1, "0123456789"}, {2, 3, "234"}, {8, 100, "89"}, {0, 0, ""},
               {20, 5, ""},           {-3, 2, "01"}, {9, -1, "9"}};
  for (const auto& c : cases) {
    auto reader = bucket->NewRangeReader(ctx_, name, c.offset, c.length);
    ASSERT_TRUE(reader) << reader.error().Text();
    EXPECT_EQ((*reader)->ReadAll(), c.want) << c.offset << "," << c.length;
    // The size is that of the whole object, whatever part was asked for, and is known even when
    // the read itself is empty.
    EXPECT_EQ((*reader)->Size(), 10);
    EXPECT_EQ((*reader)->ContentType(), "text/plain; charset=utf-8");
    EXPECT_LT(std::chrono::abs((*reader)->ModTime() - std::chrono::system_clock::now()), 60s);
  }
}

TEST_F(UpyunTest, MetadataTravelsAsHeadersAndComesBackByItsLastWord) {
  auto bucket = Upyun();
  const std::string name = Prefix() + "/meta";
  // The four names cover the ways a key becomes a header: Content-Disposition and Contents both
  // begin with Content and are sent under their own names, while owner and Owner-Name get the
  // UpYun metadata prefix.
  auto w = bucket->NewTypedWriter(ctx_, name, "application/json",
                                  {.ContentMD5 = MD5("{}"),
                                   .Metadata = {{"Content-Disposition", "attachment"},
                                                {"owner", "me"},
                                                {"Owner-Name", "Ada"},
                                                {"Contents", "short"}}});
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write("{}"));
  // Close has to return before the request is looked at, since it waits for the store's answer and
  // so for the upload to have been received.
  auto closed = (*w)->Close();
  ASSERT_TRUE(closed) << closed.error().Text();

  auto put = StoreRequests(devcloud::kUpyun).back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.Header("Content-Disposition"), "attachment");
  EXPECT_EQ(put.Header("X-Upyun-Meta-Owner"), "me");
  EXPECT_EQ(put.Header("X-Upyun-Meta-Owner-Name"), "Ada");
  EXPECT_EQ(put.Header("Contents"), "short");  // a name longer than "Content" is sent as it is
  EXPECT_EQ(put.Header("Content-Type"), "application/json");
  // The header must carry the digest in the hexadecimal form, while the writer's options are
  // filled from MD5().
  EXPECT_EQ(put.Header("Content-MD5"), MD5Hex("{}"));
  // The wire spelling is checked here, since Header() finds a value by name and need not show how
  // the name was written.
  for (const auto& [k, v] : put.headers) {
    if (Lower(k).starts_with("x-upyun-meta-") || Lower(k) == "content-disposition") {
      EXPECT_EQ(k, net::CanonicalHeaderKey(k));
    }
  }

  auto a = bucket->Attributes(ctx_, name);
  ASSERT_TRUE(a) << a.error().Text();
  // Reading keeps only the part after the last hyphen, in lower case, so Owner-Name comes back as
  // name and not under the key it was written with. The names sent without the prefix do not come
  // back at all.
  EXPECT_EQ(a->Metadata, (std::map<std::string, std::string>{{"owner", "me"}, {"name", "Ada"}}));
  EXPECT_EQ(a->Size, 2);
  EXPECT_EQ(a->ContentType, "application/json");
  EXPECT_LT(std::chrono::abs(a->ModTime - std::chrono::system_clock::now()), 60s);

  auto missing = bucket->Attributes(ctx_, name + ".none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(bucket->IsNotExist(missing.error()));
  // The size is valid in this answer, so the failure can only come from the date. The next answer
  // spoils the size instead, and each error names the part that could not be parsed.
  world_->dc.Script("HEAD", UpyunPath(name),
                    {.headers = {{"Last-Modified", "yesterday"}, {"x-upyun-file-size", "2"}}});
  auto bad_date = bucket->Attributes(ctx_, name);
  ASSERT_FALSE(bad_date);
  EXPECT_TRUE(bad_date.error().Text().starts_with("Parse ModTime: ")) << bad_date.error().Text();
  world_->dc.Script("HEAD", UpyunPath(name), {.headers = {{"x-upyun-file-size", "big"}}});
  auto bad_size = bucket->Attributes(ctx_, name);
  ASSERT_FALSE(bad_size);
  EXPECT_TRUE(bad_size.error().Text().starts_with("Parse size: ")) << bad_size.error().Text();
}

TEST_F(UpyunTest, AWriteAfterTheUploadFailedReturnsThatFailure) {
  auto bucket = Upyun();
  const std::string name = Prefix() + "/refused";
  world_->dc.Script("PUT", UpyunPath(name),
                    {.status = 429, .headers = {{"X-Error-Code", "42900001"}}});
  auto w = bucket->NewTypedWriter(ctx_, name, "text/plain", {});
  ASSERT_TRUE(w) << w.error().Text();
  // The stand-in answers once the body has ended.
  ASSERT_TRUE((*w)->Write("part one"));
  // The failure becomes known here, as Close ends the body and waits for the answer. The write
  // before it succeeded because at that time there was no answer yet.
  auto closed = (*w)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "API: 42900001: too many requests");
  // The writer remembers the failure. A late write gets the store's own reason and not an error
  // about a body that is already closed.
  auto later = (*w)->Write("part two");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "API: 42900001: too many requests");
}

TEST_F(UpyunTest, SignedURLsAreNotOffered) {
  auto r = Upyun()->SignedURL("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(upyunBucket::IsNotImplemented(r.error()));
  // The two predicates must not overlap, or a caller would take an unsupported operation for a
  // missing object.
  EXPECT_FALSE(Upyun()->IsNotExist(r.error()));
}

// ---- UCloud ----

using UcloudTest = SignedStoreTest;

TEST_F(UcloudTest, ListingSendsItsParametersAndSignsThePrefix) {
  auto bucket = Ucloud();
  const std::string p = Prefix();
  for (const char* n : {"dock.1", "dock.2", "dock.3", "index.1"})
    ASSERT_TRUE(bucket->WriteAll(ctx_, p + "/" + n, "12345", MD5("12345")));
  world_->dc.ClearRequests();

  // The options go in by value here, unlike UpYun's. A page size of 0 is not replaced by a
  // default: the limit parameter is left out, and the store decides.
  auto all = bucket->ListPaged(ctx_, {.Prefix = p + "/dock", .PageSize = 0});
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->Objects.size(), 3u);
  EXPECT_EQ(all->Objects[0].Key, p + "/dock.1");
  EXPECT_EQ(all->Objects[0].Size, 5);
  EXPECT_LT(std::chrono::abs(all->Objects[0].ModTime - std::chrono::system_clock::now()), 60s);
  EXPECT_TRUE(all->NextPageToken.empty());
  auto sent = StoreRequests(devcloud::kUcloud);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].raw_path, "/");
  EXPECT_TRUE(sent[0].params.contains("list"));
  EXPECT_EQ(sent[0].Param("prefix"), p + "/dock");
  // An empty marker is still sent on the first page, so its presence and its value are checked
  // separately.
  EXPECT_TRUE(sent[0].params.contains("marker"));
  EXPECT_EQ(sent[0].Param("marker"), "");
  EXPECT_FALSE(sent[0].params.contains("limit"));
  auto signing = world_->dc.RequestsTo("/cloud/api/v1/ucloud/signature");
  // The signer has to be told the prefix, while the path stays empty because a listing addresses
  // the bucket and no object. The last signing request belongs to the listing, as the log was
  // cleared after the uploads.
  ASSERT_FALSE(signing.empty());
  EXPECT_EQ(signing.back().Json()["listPrefix"], p + "/dock");
  EXPECT_EQ(signing.back().Json()["path"], "");

  // Pages of two: NextMarker pages on, an empty one ends.
  world_->dc.ClearRequests();
  // Three objects match, so a page of two leaves dock.3 for the second page, whose empty marker
  // ends the listing.
  signing::ListOptions options{.Prefix = p + "/dock", .PageSize = 2};
  auto first = bucket->ListPaged(ctx_, options);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Objects.size(), 2u);
  ASSERT_FALSE(first->NextPageToken.empty());
  options.PageToken = first->NextPageToken;
  auto second = bucket->ListPaged(ctx_, options);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->Objects.size(), 1u);
  EXPECT_EQ(second->Objects[0].Key, p + "/dock.3");
  EXPECT_TRUE(second->NextPageToken.empty());
  sent = StoreRequests(devcloud::kUcloud);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Param("limit"), "2");
  // The marker is the first page's token, passed back without change.
  EXPECT_EQ(sent[1].Param("marker"), first->NextPageToken);
}

TEST_F(UcloudTest, ListingAnswersAreReadWithoutRegardToCase) {
  // Field names match in any case, and a missing or null size is accepted, as is a missing or null
  // data set. Sizes have to be whole numbers that fit a signed 64-bit integer: 1.5, a quoted 1 and
  // 9223372036854775808, one above the largest, fail. A wrong type anywhere fails the whole answer
  // and not just its record.
  const struct {
    const char* body;
    bool ok;
    std::vector<std::string> keys;
    const char* next;
  } cases[] = {
      {R"({"NextMarker":"b","DataSet":[{"FileName":"a","Size":1,"ModifyTime":2}]})",
       true,
       {"a"},
       "b"},
      {R"({"nextmarker":"","dataset":[{"filename":"a"},{"FILENAME":"b","size":null}]})",
       true,
       {"a", "b"},
       ""},
      {R"({"DataSet":null})", true, {}, ""},
      {R"({})", true, {}, ""},
      {R"({"DataSet":[{"FileName":"a","Size":1.5}]})", false, {}, ""},
      {R"({"DataSet":[{"FileName":"a","Size":"1"}]})", false, {}, ""},
      {R"({"DataSet":[{"FileName":"a","Size":9223372036854775808}]})", false, {}, ""},
      {R"({"DataSet":{}})", false, {}, ""},
      {R"({"DataSet":[1]})", false, {}, ""},
      {R"({"NextMarker":1})", false, {}, ""},
      {R"([])", false, {}, ""},
      {R"({"DataSet":[)", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto page = ParseUcloudList(c.body);
    ASSERT_EQ(page.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    std::vector<std::string> keys;
    for (const auto& o : page->Objects) keys.push_back(o.Key);
    EXPECT_EQ(keys, c.keys) << c.body;
    EXPECT_EQ(page->NextPageToken, c.next) << c.body;
  }
}

TEST_F(UcloudTest, RangeReadsAskForTheirBytesAndTakeTheWholeSizeFromHead) {
  auto bucket = Ucloud();
  const std::string name = Prefix() + "/digits";
  ASSERT_TRUE(bucket->WriteAll(ctx_, name, "0123456789", MD5("0123456789")));
  // Both ends of an HTTP range count, so the last byte is offset plus length minus one: 2 and 3
  // give bytes=2-4. A negative length leaves the end open, and a negative offset is raised to 0
  // before the end is worked out, so -5 and 2 give bytes=0-1.
  const struct {
    std::int64_t offset, length;
    const char* range;
    const char* want;
  } cases[] = {{0, 100, "bytes=0-99", "0123456789"},
               {0, -1, "bytes=0-", "0123456789"},
               {2, 3, "bytes=2-4", "234"},
               {-5, 2, "bytes=0-1", "01"},
               {7, -1, "bytes=7-", "789"}};
  for (const auto& c : cases) {
    world_->dc.ClearRequests();
    auto reader = bucket->NewRangeReader(ctx_, name, c.offset, c.length);
    ASSERT_TRUE(reader) << c.range << ": " << reader.error().Text();
    EXPECT_EQ((*reader)->ReadAll(), c.want) << c.range;
    EXPECT_EQ((*reader)->Size(), 10) << c.range;
    EXPECT_EQ((*reader)->ContentType(), "text/plain; charset=utf-8");
    auto sent = StoreRequests(devcloud::kUcloud);
    // Opening a reader costs two requests. The GET brings the bytes asked for and the HEAD the
    // size of the whole object, so the reader reports 10 even for a part of three bytes.
    ASSERT_EQ(sent.size(), 2u) << c.range;
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].Header("Range"), c.range);
    EXPECT_EQ(sent[1].method, "HEAD");
  }

  // Past the end of an object that has bytes: the store's refusal.
  auto past = bucket->NewRangeReader(ctx_, name, 20, -1);
  // The refusal comes back from opening the reader, not from reading. UpYun differs: there the
  // same offset opens a reader that gives no bytes.
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "API: 20005: invalid range");
}

TEST_F(UcloudTest, AnswersOutside2xxAreErrors) {
  auto bucket = Ucloud();
  const std::string name = Prefix() + "/dock";
  ASSERT_TRUE(bucket->WriteAll(ctx_, name, "0123456789", MD5("0123456789")));
  const std::string path = "/" + name;
  struct Case {
    const char* what;
    const char* method;
    devcloud::Answer answer;
    std::function<Result<>()> call;
    const char* text;  // empty: success
    bool not_exist;
  };
  // Makes a call for the table. Offset and length are captured by value because they are gone once
  // this function returns, long before the loop runs the call.
  auto read = [&](std::int64_t offset, std::int64_t length) {
    return [&, offset, length]() -> Result<> {
      auto r = bucket->NewRangeReader(ctx_, name, offset, length);
      if (!r) return Fail(r.error());
      return {};
    };
  };
  auto del = [&]() { return bucket->Delete(ctx_, name); };
  auto write = [&]() { return bucket->WriteAll(ctx_, name, "x", MD5("x")); };
  // A 404 means a missing object without a look at its body; any other failure is read as JSON. An
  // empty JSON object leaves code 0 and no message, hence the bare text of the redirect cases. A
  // plain 200 to a part means that the store ignored the range, so its bytes would start at 0 and
  // not at 2; for a read from 0 to the end the same answer is correct.
  const Case cases[] = {
      {"500 with RetCode",
       "DELETE",
       {.status = 500, .body = R"({"RetCode":15004,"ErrMsg":"busy now"})"},
       del,
       "API: 15004: busy now",
       false},
      {"names of any case",
       "DELETE",
       {.status = 400, .body = R"({"retcode":-1,"errmsg":"bad"})"},
       del,
       "API: -1: bad",
       false},
      {"404 whatever its body",
       "DELETE",
       {.status = 404, .body = "<html>"},
       del,
       "API: Not Found",
       true},
      {"an error body that is not JSON",
       "DELETE",
       {.status = 502, .body = "<html>"},
       del,
       "Parse RespError: ",
       false},
      {"a redirect is not a success",
       "DELETE",
       {.status = 302, .body = "{}"},
       del,
       "API: 0: ",
       false},
      {"a redirected upload is not done",
       "POST",
       {.status = 301, .body = "{}"},
       write,
       "API: 0: ",
       false},
      {"204 is a success", "DELETE", {.status = 204}, del, "", false},
      {"200 to a part of the object",
       "GET",
       {.status = 200, .body = "0123456789"},
       read(2, 3),
       "Range no support",
       false},
      {"200 to the whole object",
       "GET",
       {.status = 200, .body = "0123456789"},
       read(0, -1),
       "",
       false},
  };
  for (const auto& c : cases) {
    world_->dc.Script(c.method, path, c.answer);
    auto r = c.call();
    if (!*c.text) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // Compares only the beginning, since the text after Parse RespError is the JSON parser's own.
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << c.what << ": " << r.error().Text();
    EXPECT_EQ(bucket->IsNotExist(r.error()), c.not_exist) << c.what;
  }
}

TEST_F(UcloudTest, ASignatureForAnotherContentTypeIsRefused) {
  // The type is changed after the signing, so the store compares a signature made for the first
  // type with a request that names another.
  auto auth = std::make_shared<TamperingAuth>(Signer("ucloud"), [](signing::AuthOptions*, auto* h) {
    if (h) SetHeader(h, "Content-Type", "text/html");
  });
  auto w = Ucloud(auth)->WriteAll(ctx_, Prefix() + "/dock", "x", MD5("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "API: 20001: signature not match");
}

TEST_F(UcloudTest, BucketsAreAddressedAsHostNamesOverHttpsUnlessTheSettingSaysHttp) {
  // An endpoint without a scheme gets https; plain http is used only when the setting spells it
  // out. A port stays part of the host.
  const struct {
    const char* endpoint;
    const char* scheme;
    const char* host;
  } cases[] = {{"https://eu.example.net", "https", "eu.example.net"},
               {"eu.example.net:8443", "https", "eu.example.net:8443"},
               {"http://ucloud.localhost:1", "http", "ucloud.localhost:1"}};
  for (const auto& c : cases) {
    auto b = OpenUcloudBucket("sync-b", Signer("ucloud"), c.endpoint);
    EXPECT_EQ(b->Scheme(), c.scheme);
    EXPECT_EQ(b->Host(), c.host);
    // The request is built and signed but not sent, so the example hosts need not exist.
    auto req = b->NewRequest({.Method = "GET", .Path = "a b/c"});
    ASSERT_TRUE(req) << req.error().Text();
    // The bucket becomes the first label of the host name. In the path the space is escaped while
    // the slash stays a separator, so a b/c ends up as /a%20b/c.
    EXPECT_EQ(req->url, std::string(c.scheme) + "://sync-b." + c.host + "/a%20b/c");
  }
  // With no endpoint given, both drivers fall back to https as well.
  EXPECT_EQ(OpenUcloudBucket("b", Signer("ucloud"))->Scheme(), "https");
  EXPECT_EQ(OpenUpyunBucket("b", Signer("upyun"))->Scheme(), "https");
  // A bucket that would leave the store's domain is never addressed.
  for (const char* bad : {"evil.com/", "a@b", "a.b", ""}) {
    // Opening does not report the bad name; the request does. A slash would end the host early, an
    // at sign would turn the name into user information, a dot would add a label, and an empty
    // name would leave the host starting with a dot.
    auto req = OpenUcloudBucket(bad, Signer("ucloud"))->NewRequest({.Method = "GET"});
    EXPECT_FALSE(req) << bad;
  }
}

}  // namespace
}  // namespace orrery::storage
