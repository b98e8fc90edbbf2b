// The S3 driver against the real S3 server behind the strict signature
// check, with credentials devcloud issued: objects, listings, refusals the
// check must produce (so it can fail), and the store's faults.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "sync/storage/backend.h"
#include "sync/storage/s3.h"
#include "sync/storage/storage_test_util.h"

namespace orrery::storage {
namespace {

using testing::World;

// One World serves the whole suite, so objects written by one test stay stored for the next. Tests
// keep out of each other's way by signing in with their own account numbers and working below that
// account's sync/ prefix.
class S3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  // Refusals pile up in the shared store, so they are dropped before each test; otherwise a test
  // that expects none would see its predecessor's.
  void SetUp() override { world_->s3->ClearCheck(); }

  // Fresh credentials for a new account's prefix.
  S3Config ConfigFor(std::int64_t uid, int page_size = 1000) {
    // The member keeps the token source alive while the raw pointer to it is in use below. A
    // second call replaces it, which does not disturb buckets opened earlier, since a config holds
    // plain strings.
    tokens_ = world_->SignIn("s3-" + std::to_string(uid), uid);
    auto creds = MinioAuthToken(orrerySyncAuth("minio", "hw-s3", tokens_.get()));
    EXPECT_TRUE(creds) << creds.error().Text();
    S3Config c;
    c.endpoint = creds->MinioURL;
    c.region = creds->Region;
    c.access_key_id = creds->AccessKeyID;
    c.secret_access_key = creds->SecretAccessKey;
    c.session_token = creds->SessionToken;
    c.page_size = page_size;
    return c;
  }
  // The client handle is local and gone on return, so the tests also rely on a bucket working
  // without it.
  static std::shared_ptr<blob::Bucket> Open(const S3Config& c) {
    auto client = S3Client::New(c);
    EXPECT_TRUE(client) << client.error().Text();
    auto bucket = (*client)->OpenBucket(test::S3Store::kBucket);
    EXPECT_TRUE(bucket) << bucket.error().Text();
    return *bucket;
  }

  static World* world_;
  std::unique_ptr<testing::FixedTokens> tokens_;
  // Created with the fixture object, which gtest builds anew for each test: the 30 seconds are one
  // budget for the test's requests together, not for each of them.
  const Context ctx_ = Context::WithTimeout(std::chrono::seconds(30));
};

World* S3Test::world_ = nullptr;

// The four objects cover text, binary data with NUL bytes, a name that needs percent-encoding, and
// an empty body.
TEST_F(S3Test, ObjectsRoundTripWithSniffedTypes) {
  auto bucket = Open(ConfigFor(2001));
  // The length of 16 is needed because the data holds three NUL bytes; built from the bare
  // literal, the string would end after eight.
  const std::string png("\x89PNG\x0d\x0a\x1a\x0a\x00\x00\x00\x0dIHDR", 16);
  const std::pair<std::string, std::string> objects[] = {
      {"sync/2001/dock.16990000001234", R"({"position":"bottom"})"},
      {"sync/2001/background/files/greeter.16990000001234", png},
      {"sync/2001/odd name/a+b@c~d%e/ü.json", "odd"},
      {"sync/2001/empty", ""},
  };
  for (const auto& [name, data] : objects) {
    auto w = bucket->WriteAll(ctx_, name, data, MD5(data));
    ASSERT_TRUE(w) << name << ": " << w.error().Text();
    auto r = bucket->ReadAll(ctx_, name);
    ASSERT_TRUE(r) << name << ": " << r.error().Text();
    EXPECT_EQ(*r, data) << name;
  }
  EXPECT_EQ(world_->s3->StoredNames("sync/2001/").size(), 4u);
  // WriteAll is given no type, so the expected one can come only from the content: JSON text
  // counts as plain text here.
  EXPECT_EQ(world_->s3->StoredMetadata("sync/2001/dock.16990000001234")["content-type"],
            "text/plain; charset=utf-8");
  EXPECT_EQ(world_->s3->StoredMetadata(
                "sync/2001/background/files/greeter.16990000001234")["content-type"],
            "image/png");

  // Deleting under the awkward name shows that its encoding agrees between write, read and delete.
  auto del = bucket->Delete(ctx_, "sync/2001/odd name/a+b@c~d%e/ü.json");
  ASSERT_TRUE(del) << del.error().Text();
  auto gone = bucket->ReadAll(ctx_, "sync/2001/odd name/a+b@c~d%e/ü.json");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(bucket->IsNotExist(gone.error())) << gone.error().Text();
  EXPECT_TRUE(world_->s3->Refusals().empty());
}

// Seven names at three per page take three pages (3 + 3 + 1), so the iterator has to continue
// twice. The names k0 to k6 are created in sorted order, which lets the result be compared without
// sorting.
TEST_F(S3Test, ListingPagesThroughEveryNameBelowThePrefix) {
  auto bucket = Open(ConfigFor(2002, /*page_size=*/3));
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    const std::string name = "sync/2002/k" + std::to_string(i);
    // Object number i is i bytes long, which makes its listed size predictable; k0 is empty and
    // must be listed all the same.
    ASSERT_TRUE(bucket->WriteAll(ctx_, name, std::string(i, 'x'), MD5(std::string(i, 'x'))));
    want.push_back(name);
  }
  // Another account whose prefix begins with this one's digits.
  auto other = Open(ConfigFor(20020));
  ASSERT_TRUE(other->WriteAll(ctx_, "sync/20020/k0", "y", MD5("y")));

  // The slash at the end of the prefix is what keeps "sync/20020/k0" out; "sync/2002" alone would
  // match it too.
  blob::ListIterator it(bucket, "sync/2002/");
  std::vector<std::string> got;
  for (;;) {
    auto o = it.Next(ctx_);
    if (!o) {
      ASSERT_TRUE(o.error().Is(blob::ErrEndOfList)) << o.error().Text();
      break;
    }
    // The last character of the name gives the size: "sync/2002/k5" ends in '5', and '5' - '0' is
    // 5.
    EXPECT_EQ(o->size, static_cast<std::int64_t>(o->name.back() - '0')) << o->name;
    got.push_back(o->name);
  }
  EXPECT_EQ(got, want);
  // The end stays the end.
  EXPECT_TRUE(it.Next(ctx_).error().Is(blob::ErrEndOfList));
}

// Each case spoils one field of otherwise good credentials. The accepted write at the end shows
// that the refusals came from the changes and not from the setup.
TEST_F(S3Test, CheckRefusesWhatIsNotSignedWithTheIssuedCredentials) {
  struct Case {
    const char* name;
    std::function<void(S3Config&)> change;
    const char* reason;
  };
  // The reason is the start of what the store records. A wrong or missing session token is
  // expected as a signature mismatch, with no reason of its own.
  const Case cases[] = {
      {"wrong secret", [](S3Config& c) { c.secret_access_key += "x"; }, "SignatureDoesNotMatch"},
      {"wrong session token", [](S3Config& c) { c.session_token[0] ^= 1; },
       "SignatureDoesNotMatch"},
      {"no session token", [](S3Config& c) { c.session_token.clear(); }, "SignatureDoesNotMatch"},
      {"unknown key", [](S3Config& c) { c.access_key_id = "DCnobody"; }, "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_->s3->ClearCheck();
    S3Config config = ConfigFor(2003);
    c.change(config);
    auto bucket = Open(config);
    auto w = bucket->WriteAll(ctx_, "sync/2003/dock", "data", MD5("data"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(blob::ErrUnauthorized)) << w.error().Text();
    auto r = bucket->ReadAll(ctx_, "sync/2003/dock");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(blob::ErrUnauthorized)) << r.error().Text();
    // A refusal must stay distinct from a missing object, or a caller without access would
    // conclude that there is no data.
    EXPECT_FALSE(bucket->IsNotExist(r.error()));
    auto refusals = world_->s3->Refusals();
    // One write and one read make two refusals, so a refused request is not repeated by the
    // driver.
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_TRUE(refusals[0]["reason"].get<std::string>().starts_with(c.reason))
        << refusals[0].dump();
  }
  EXPECT_TRUE(world_->s3->StoredNames("sync/2003/").empty());

  // A body that changed on the way (its MD5 is another body's).
  world_->s3->ClearCheck();
  auto bucket = Open(ConfigFor(2003));
  auto w = bucket->WriteAll(ctx_, "sync/2003/dock", "data", MD5("other data"));
  ASSERT_FALSE(w);
  // A digest mismatch also has the root cause ErrUnauthorized; only the recorded reason tells it
  // from a bad signature.
  EXPECT_TRUE(w.error().Is(blob::ErrUnauthorized)) << w.error().Text();
  ASSERT_EQ(world_->s3->Refusals().size(), 1u);
  EXPECT_TRUE(world_->s3->Refusals()[0]["reason"].get<std::string>().starts_with("BadDigest"));

  // Another account's prefix, with valid credentials.
  auto out = bucket->WriteAll(ctx_, "sync/2004/dock", "data", MD5("data"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(blob::ErrUnauthorized));

  // Credentials past their expiration.
  world_->dc.SetS3CredentialsTTL(std::chrono::seconds(0));
  auto expired = Open(ConfigFor(2003));
  // The lifetime matters when credentials are issued, so it is raised again right after the
  // expired ones exist. Left at zero, it would spoil the credentials of later tests in the shared
  // World.
  world_->dc.SetS3CredentialsTTL(std::chrono::seconds(3600));
  auto e = expired->ReadAll(ctx_, "sync/2003/dock");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(blob::ErrUnauthorized)) << e.error().Text();
  EXPECT_NE(e.error().Text().find("ExpiredToken"), std::string::npos) << e.error().Text();

  // And the same request, signed as issued, passes.
  auto ok = bucket->WriteAll(ctx_, "sync/2003/dock", "data", MD5("data"));
  // This bucket was opened before the expired credentials were issued for the same account, and
  // its own remain usable.
  EXPECT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(world_->s3->StoredNames("sync/2003/"), std::vector<std::string>{"sync/2003/dock"});
}

// Scripts one bad answer after another. Each must surface as an error: a failed read is not a
// missing object, and a broken listing is not an empty one.
TEST_F(S3Test, StoreFaultsAreErrorsNotAnswers) {
  auto bucket = Open(ConfigFor(2005));
  // The object really exists, so the failing reads below are due to the scripted answers and not
  // to its absence.
  ASSERT_TRUE(bucket->WriteAll(ctx_, "sync/2005/dock", "data", MD5("data")));

  world_->s3->Script(
      {{"method", "GET"},
       {"path_has", "/dock"},
       {"status", 500},
       {"body", "<Error><Code>InternalError</Code><Message>boom</Message></Error>"}});
  auto r = bucket->ReadAll(ctx_, "sync/2005/dock");
  ASSERT_FALSE(r);
  EXPECT_FALSE(bucket->IsNotExist(r.error()));
  // Status, error code and message from the XML body are joined into one text, which is what a
  // reader of the log needs to tell store faults apart.
  EXPECT_NE(r.error().Text().find("500 InternalError: boom"), std::string::npos)
      << r.error().Text();

  world_->s3->Script({{"method", "GET"},
                      {"query_has", "list-type"},
                      {"status", 200},
                      {"body", "this is not XML"}});
  blob::ListIterator list(bucket, "sync/2005/");
  auto l = list.Next(ctx_);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Text().find("not XML"), std::string::npos) << l.error().Text();

  world_->s3->Script(
      {{"method", "GET"},
       {"query_has", "list-type"},
       {"body", "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"}});
  // The page claims that more follows but names no place to go on from. Taking it as the last page
  // would silently cut the listing short.
  auto t = blob::ListIterator(bucket, "sync/2005/").Next(ctx_);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Text().find("continuation token"), std::string::npos) << t.error().Text();

  // A body over the object limit is not read to its end.
  world_->s3->Script({{"method", "GET"},
                      {"path_has", "/dock"},
                      {"body", std::string(blob::kMaxObjectBytes + 1, 'x')}});
  // One byte over the limit is the smallest body that has to be refused.
  auto big = bucket->ReadAll(ctx_, "sync/2005/dock");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("larger than"), std::string::npos) << big.error().Text();
  // Nor is one written.
  const std::string huge(blob::kMaxObjectBytes + 1, 'x');
  // The digest matches the body, so size is the only thing wrong with this write.
  auto w = bucket->WriteAll(ctx_, "sync/2005/huge", huge, MD5(huge));
  ASSERT_FALSE(w);
  EXPECT_TRUE(world_->s3->StoredNames("sync/2005/huge").empty());

  // A store slower than the deadline.
  world_->s3->Script({{"method", "GET"}, {"path_has", "/dock"}, {"delay_ms", 3000}});
  // Uses its own context, as the 30 seconds of ctx_ would outlast the delay: 300 ms run out well
  // before the 3000 ms answer.
  auto slow =
      bucket->ReadAll(Context::WithTimeout(std::chrono::milliseconds(300)), "sync/2005/dock");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded)) << slow.error().Text();

  // A store that is not there.
  S3Config down = ConfigFor(2005);
  // Only the endpoint changes; the credentials stay good. A failed connection says nothing about
  // them, hence the check against ErrUnauthorized.
  down.endpoint = "127.0.0.1:1";
  auto d = Open(down)->ReadAll(ctx_, "sync/2005/dock");
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().Is(blob::ErrUnauthorized));
}

TEST(S3ClientTest, MultiObjectDeleteResults) {
  // Begins with a space so that it can follow the element name directly. Results are expected to
  // parse with and without the namespace.
  const std::string ns = R"( xmlns="http://s3.amazonaws.com/doc/2006-03-01/")";
  // The last two bodies contain no error entry and must fail all the same: the absence of errors
  // counts as success only inside a DeleteResult.
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {"<DeleteResult" + ns + "><Deleted><Key>a</Key></Deleted></DeleteResult>", true},
      {"<DeleteResult" + ns + "/>", true},
      // Gone already: deleted as far as the caller is concerned.
      {"<DeleteResult><Error><Key>a</Key><Code>NoSuchKey</Code></Error></DeleteResult>", true},
      {"<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Code>AccessDenied</Code>"
       "<Message>no</Message></Error></DeleteResult>",
       false},
      {"<ListBucketResult/>", false},
      {"not xml", false},
  };
  for (const auto& c : cases) {
    auto r = ParseS3DeleteResult("delete", c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
  }
}

TEST(S3ClientTest, EndpointsAndBuckets) {
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"minio.example.com", "http://minio.example.com"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"https://s3.example.com", "https://s3.example.com"},
      {"https://[::1]:9443", "https://[::1]:9443"},
  };
  for (auto [endpoint, base] : good) {
    auto c = S3Client::New({.endpoint = endpoint, .access_key_id = "k", .secret_access_key = "s"});
    ASSERT_TRUE(c) << endpoint << ": " << c.error().Text();
    EXPECT_EQ((*c)->BaseURL(), base);
  }
  for (const char* endpoint :
       {"", "ftp://host", "http://host/path", "http://u:p@host", "http://"}) {
    EXPECT_FALSE(
        S3Client::New({.endpoint = endpoint, .access_key_id = "k", .secret_access_key = "s"}))
        << endpoint;
  }
  // Either half of the key pair missing is an error, whereas the configurations accepted above
  // have no session token.
  EXPECT_FALSE(S3Client::New({.endpoint = "h:1", .access_key_id = "", .secret_access_key = "s"}));
  EXPECT_FALSE(S3Client::New({.endpoint = "h:1", .access_key_id = "k", .secret_access_key = ""}));

  auto c = S3Client::New({.endpoint = "h:1", .access_key_id = "k", .secret_access_key = "s"});
  ASSERT_TRUE(c);
  for (const char* bucket : {"orrery-sync", "a.b-c", "abc"}) EXPECT_TRUE((*c)->OpenBucket(bucket));
  // "ab" and the 64 characters lie just outside the permitted length of 3 to 63; "abc" above is
  // the shortest valid name.
  const std::string bad[] = {"", "ab", "Upper", "-abc", "abc-", "a_b", std::string(64, 'a')};
  for (const auto& bucket : bad) EXPECT_FALSE((*c)->OpenBucket(bucket)) << bucket;
}

TEST(S3ClientTest, HttpsEndpointSpeaksTls) {
  // A plain-HTTP listener: a client that keeps TLS fails the handshake.
  devcloud::Server plain;
  ASSERT_TRUE(plain.Start());
  auto c = S3Client::New({.endpoint = "https://127.0.0.1:" + std::to_string(plain.port()),
                          .access_key_id = "k",
                          .secret_access_key = "s"});
  ASSERT_TRUE(c);
  auto r = (*(*c)->OpenBucket("orrery-sync"))->ReadAll(Context::Background(), "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("SSL"), std::string::npos) << r.error().Text();
  // The listener saw no request at all, so the client did not fall back to plain HTTP after the
  // failed handshake.
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace orrery::storage
