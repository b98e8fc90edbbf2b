// The shared pieces of the signed drivers: the signer against devcloud's
// signing service, and the upload writer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "sync/storage/backend.h"
#include "sync/storage/signing.h"
#include "sync/storage/storage_test_util.h"

namespace orrery::storage {
namespace {

using testing::FixedTokens;

// Runs the signer against one World that the whole suite shares, because it is built once and not
// per test.
class SignerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new testing::World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  // Scripted answers and recorded requests live in the shared world, so they are dropped before
  // each test; otherwise one test's leftovers would change another's answers or request counts.
  void SetUp() override {
    world_->dc.ClearScripts();
    world_->dc.ClearRequests();
  }
  static testing::World* world_;
};

testing::World* SignerTest::world_ = nullptr;

TEST_F(SignerTest, SignsThroughTheCloudsOwnEndpoint) {
  // One session serves both passes: the endpoint follows the cloud name given to the signer, not
  // the one used at sign-in.
  auto tokens = world_->SignIn("signer", 4001, "upyun");
  for (const char* cloud : {"upyun", "ucloud"}) {
    SCOPED_TRACE(cloud);
    world_->dc.ClearRequests();
    const orrerySyncAuth signer(cloud, "hw-sign", tokens.get());

    // A GET without content type and MD5: exactly Authorization and Date.
    auto h = signer.Authorization({.Bucket = "b", .Method = "GET", .Path = "/b/sync/4001/dock"});
    ASSERT_TRUE(h) << h.error().Text();
    ASSERT_EQ(h->Items().size(), 2u);
    EXPECT_EQ(h->Items()[0].first, "Authorization");
    EXPECT_EQ(h->Items()[1].first, "Date");

    const std::string path = std::string("/cloud/api/v1/") + cloud + "/signature";
    // Exactly one recorded request shows that a single Authorization call asks the service once.
    auto sent = world_->dc.RequestsTo(path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].Header("X-Machine-ID"), "hw-sign");
    EXPECT_EQ(sent[0].Cookie("token"), *tokens->Token());
    // Every key present, empty where the request has no such value; the
    // bucket is not sent.
    EXPECT_EQ(
        sent[0].body,
        R"({"method":"GET","path":"/b/sync/4001/dock","contentType":"","contentMd5":"","listPrefix":""})");
    // Recomputes the signature from the body that was sent and the Date that was returned, so the
    // check fails if the two headers do not belong together.
    EXPECT_EQ(h->Items()[0].second,
              world_->dc.StorageSignature(cloud, sent[0].Json(), h->Items()[1].second));

    // A PUT with both: four headers.
    auto put = signer.Authorization({.Method = "PUT",
                                     .Path = "sync/4001/dock",
                                     .ContentType = "text/plain; charset=utf-8",
                                     .ContentMD5 = "0123456789abcdef0123456789abcdef"});
    ASSERT_TRUE(put);
    // The optional headers follow Authorization and Date in a fixed order, which the index checks
    // below rely on.
    ASSERT_EQ(put->Items().size(), 4u);
    EXPECT_EQ(put->Items()[2],
              (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
    EXPECT_EQ(put->Items()[3].second, "0123456789abcdef0123456789abcdef");
  }
}

// Covers a refusal by the service, an unreadable answer, a member of the wrong type and a broken
// transfer, then the failures that come from the token source.
TEST_F(SignerTest, FailuresHaveTheirTexts) {
  auto tokens = world_->SignIn("signer2", 4002, "ucloud");
  const orrerySyncAuth signer("ucloud", "hw-sign", tokens.get());
  const std::string path = "/cloud/api/v1/ucloud/signature";
  // A wanted text ending in "*" is compared only up to the star, because the rest comes from the
  // JSON parser or the transport and may vary.
  const std::pair<devcloud::Answer, std::string> cases[] = {
      {{.body = R"({"error":{"code":40100005,"msg":"signature error"}})"},
       "Auth: signature error(40100005)"},
      {{.status = 500, .body = "<html>"}, "decode auto response: *"},
      {{.body = R"({"auth":1})"}, "decode auto response: member auth is not a string"},
      {{.body = R"({"auth":"a")", .truncate = true}, "http do: *"},
  };
  for (const auto& [answer, want] : cases) {
    // Scripts the answer for the signature endpoint just before the call that should receive it.
    world_->dc.Script("POST", path, answer);
    auto h = signer.Authorization({.Method = "GET", .Path = "x"});
    ASSERT_FALSE(h) << want;
    if (want.ends_with("*"))
      EXPECT_TRUE(h.error().Text().starts_with(want.substr(0, want.size() - 1)))
          << h.error().Text();
    else
      EXPECT_EQ(h.error().Text(), want);
  }
  // An empty token without an error gets the signer's own text, while an error from the token
  // source, as in the next case, comes through unchanged.
  FixedTokens empty("", 4002);
  EXPECT_EQ(orrerySyncAuth("ucloud", "hw", &empty).Authorization({}).error().Text(),
            "storage Authorization get Token empty");
  FixedTokens failing("", 4002);
  failing.SetError(Error("no login or login expire"));
  EXPECT_EQ(orrerySyncAuth("ucloud", "hw", &failing).Authorization({}).error().Text(),
            "no login or login expire");
  // A signed-out session: devcloud refuses the token.
  FixedTokens stale("no-such-token", 4002);
  EXPECT_EQ(orrerySyncAuth("ucloud", "hw", &stale).Authorization({}).error().Text(),
            "Auth: not login or login expired(10004)");
}

// ---- the upload writer ----

// Reads the request's end to its close, then delivers result.
std::thread Consume(signing::UploadPipe& pipe, std::shared_ptr<signing::UploadResult> result,
                    std::string* got, Result<> outcome) {
  // The thread takes over the descriptor by number and wraps it again, so it is closed when the
  // thread ends. The result is delivered only after recv reports the end of the body, as a real
  // request would do.
  return std::thread([fd = pipe.read_end.Release(), result, got, outcome] {
    UniqueFd in(fd);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(in.Get(), buf, sizeof buf, 0)) > 0) got->append(buf, n);
    result->Deliver(outcome);
  });
}

// Sends a body through a live reader twice, once with a successful outcome and once with a failed
// one. In both cases the write itself succeeds, and the outcome shows only in Close.
TEST(WriterTest, WritesTheBodyAndReturnsTheUploadsResult) {
  for (bool succeeds : {true, false}) {
    auto pipe = signing::NewUploadPipe();
    ASSERT_TRUE(pipe);
    auto result = std::make_shared<signing::UploadResult>();
    std::string got;
    auto reader =
        Consume(*pipe, result, &got,
                succeeds ? Result<>() : Result<>(Fail("API: 40000006: content md5 not match")));
    signing::Writer w(std::move(pipe->write_end), result);
    // Write has to loop and wait for the reader here, which is why the consumer thread is started
    // before it.
    const std::string body(200000, 'b');  // more than a socket buffer holds
    auto n = w.Write(body);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, body.size());
    // Close has to precede the join: the consumer leaves its loop only when the write end is
    // closed.
    auto closed = w.Close();
    // The consumer appends to got without a lock, so the string may be read only after the join.
    reader.join();
    EXPECT_EQ(got, body);
    if (succeeds) {
      EXPECT_TRUE(closed);
    } else {
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().Text(), "API: 40000006: content md5 not match");
    }
  }
}

// The result is already there before the first Write, so the writer must report it without
// touching the socket.
TEST(WriterTest, WriteAfterTheUploadFailedReturnsThatFailureAtOnce) {
  auto pipe = signing::NewUploadPipe();
  ASSERT_TRUE(pipe);
  auto result = std::make_shared<signing::UploadResult>();
  // The upload task gave up before reading anything.
  result->Deliver(Fail("Http: connection refused"));
  // Keeps the reading end open, so that the failure can come only from the delivered result and
  // not from a broken socket.
  UniqueFd request_end = std::move(pipe->read_end);
  signing::Writer w(std::move(pipe->write_end), result);
  auto n = w.Write("data");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "Http: connection refused");
  // Nothing reached the body.
  char c;
  // With the write end still open and nothing sent, a non-blocking read gives -1. A byte that had
  // slipped through would give 1, and a closed end 0.
  EXPECT_EQ(::recv(request_end.Get(), &c, 1, MSG_DONTWAIT), -1);
  // The earlier Write already took the result, so Close must repeat the stored error; waiting for
  // another delivery would hang.
  auto closed = w.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "Http: connection refused");
}

// Without MSG_NOSIGNAL in Write, the send to the closed peer would raise SIGPIPE and end the test
// process.
TEST(WriterTest, WriteAfterTheRequestEndEndedFailsWithoutASignal) {
  auto pipe = signing::NewUploadPipe();
  ASSERT_TRUE(pipe);
  auto result = std::make_shared<signing::UploadResult>();
  pipe->read_end.Reset();  // the request went away without a result yet
  signing::Writer w(std::move(pipe->write_end), result);
  auto n = w.Write("data");
  ASSERT_FALSE(n);
  // Delivered before Close because both run on this thread and Close waits for a result. The
  // failed send is not remembered, so Close reports the upload's own success.
  result->Deliver({});
  EXPECT_TRUE(w.Close());
}

}  // namespace
}  // namespace orrery::storage
