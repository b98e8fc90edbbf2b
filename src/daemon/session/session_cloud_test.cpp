// Cloud sign-in and renewal of the session record against devcloud over
// loopback HTTP, with the record stored in a real keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/config.h"
#include "core/task_channel.h"
#include "devcloud.h"
#include "keyring/keyring.h"
#include "keyring_fixture.h"
#include "net/errno.h"
#include "session/session_data.h"
#include "test_util.h"

namespace orrery::session {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogin = "/cloud/api/v0/login";
constexpr const char* kRefresh = "/cloud/api/v0/refresh";

// A zero timeout takes what is already queued and does not wait for more.
std::vector<core::MsgSt> DrainTaskChannel() {
  std::vector<core::MsgSt> out;
  while (auto m = core::TaskChannel().ReceiveFor(0ms)) out.push_back(std::move(*m));
  return out;
}

class SessionCloudTest : public ::testing::Test {
 protected:
  // The server must be running before the settings file is written, since its URL goes into that
  // file, and the file must exist before the configuration is loaded.
  void SetUp() override {
    keyring_ = test::Keyring::Start();
    ASSERT_TRUE(server_.Start());
    server_.AddAccount({.username = "alice",
                        .uid = 1001,
                        .nexusid = "nx-1001",
                        .openid = "op-1001",
                        .nickname = "Al",
                        .email = "a@example.com",
                        .phone = "555",
                        .wechat_nickname = "wx-al"});
    root_.Write("usr/share/orrery-orreryid-daemon/settings/settings.ini",
                "[terncloud]\nServer = " + server_.CloudURL() + "\nClientID = c\nState = st\n");
    ASSERT_TRUE(config::InitTernCloudConf());
    // Drops messages queued earlier, so a test that counts posts sees just its own.
    DrainTaskChannel();
    // A value that the sign-in answer does not carry, used to check that absent members are kept.
    session_.HardwareID = "hw-start";
  }
  void TearDown() override { server_.Stop(); }

  // A failed read comes back as its error text in angle brackets, so a missing item can be
  // compared like any other value.
  std::string Stored() {
    auto r = keyring::Get(kSessionService, kSessionUser);
    return r ? *r : "<" + r.error().Text() + ">";
  }

  // A failed ASSERT here leaves only this helper; the calling test goes on to its own checks.
  void SignIn() {
    code_ = server_.IssueCode("alice");
    auto r = session_.DoAuthorized(code_, "st", "machine-1");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  std::unique_ptr<test::Keyring> keyring_;
  devcloud::Server server_;
  // Declared before root_env_, which reads its path: members are initialised in declaration order
  // and destroyed in reverse, so the variable is dropped before the directory.
  test::TempDir root_;
  test::ScopedEnv root_env_{"ORRERY_TEST_ROOT", root_.path()};
  SessionData session_;
  std::string code_;
};

// Follows one sign-in through the answer, the record in memory, the keyring item and the request
// that was sent.
TEST_F(SessionCloudTest, SignInFillsSavesAndMarksTheRecord) {
  SignIn();
  EXPECT_EQ(session_.NexusID, "nx-1001");
  EXPECT_EQ(session_.OpenID, "op-1001");
  EXPECT_EQ(session_.UID, "1001");
  EXPECT_EQ(session_.Nickname, "Al");
  EXPECT_EQ(session_.WechatNickname, "wx-al");
  EXPECT_EQ(session_.MachineID, "machine-1");
  EXPECT_FALSE(session_.SessionID.empty());
  EXPECT_TRUE(server_.TokenValid(session_.TernCloudToken));
  EXPECT_TRUE(session_.TernCloudLogin);
  EXPECT_EQ(session_.HardwareID, "hw-start");  // absent from the answer, so kept
  EXPECT_FALSE(session_.IsExpired());
  EXPECT_EQ(session_.Token().value(), session_.TernCloudToken);
  // The keyring must hold exactly the record in memory, including the login mark, which is set
  // after the answer is decoded.
  EXPECT_EQ(Stored(), session_.Marshal());

  auto requests = server_.RequestsTo(kLogin);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("X-Machine-ID"), "machine-1");
  EXPECT_EQ(requests[0].Json(), (nlohmann::json{{"code", code_}, {"state", "st"}}));
  // The body is JSON, yet no Content-Type goes out because the call passes its own headers.
  EXPECT_FALSE(requests[0].HasHeader("Content-Type")) << requests[0].Header("Content-Type");
}

// Covers failures of the call and of the decoding. In the two bad-shape answers a valid nexusid
// comes before the bad member, so decoding straight into the record would leave "nx-x" behind.
TEST_F(SessionCloudTest, FailedSignInLeavesTheRecordAsItWas) {
  session_.NexusID = "nx-before";
  const std::string before = session_.Marshal();
  struct Case {
    const char* name;
    std::optional<devcloud::Answer> answer;
  };
  const Case cases[] = {
      {"code refused", std::nullopt},
      {"answer of the wrong shape",
       devcloud::Answer{.body = devcloud::OkBody({{"nexusid", "nx-x"}, {"uid", 5}})}},
      {"answer with a bad expiry",
       devcloud::Answer{.body = devcloud::OkBody({{"nexusid", "nx-x"}, {"expiry", "x"}})}},
      {"answer without data", devcloud::Answer{.body = devcloud::OkBody()}},
      {"server error", devcloud::Answer{.status = 500, .body = "oops"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case has no scripted answer, so the server itself refuses the unknown code.
    if (c.answer) server_.Script("POST", kLogin, *c.answer);
    EXPECT_FALSE(session_.DoAuthorized("no-such-code", "st", "machine-1").has_value());
    EXPECT_EQ(session_.Marshal(), before);
    EXPECT_FALSE(session_.TernCloudLogin);
  }
  // No failed attempt may have created a keyring item either.
  EXPECT_EQ(Stored(), std::string("<") + keyring::kNotFound + ">");
}

// The old token must stop working and the new one must be both in memory and in the keyring, while
// SessionID, which a refresh does not replace, stays the same.
TEST_F(SessionCloudTest, RefreshRenewsTokenAndProfile) {
  SignIn();
  const std::string old_token = session_.TernCloudToken;
  const std::string session_id = session_.SessionID;
  // Taken before the call, so the refresh time recorded afterwards cannot be earlier.
  const Time before = Time::Now();

  ASSERT_TRUE(session_.RefreshSession().has_value());
  EXPECT_NE(session_.TernCloudToken, old_token);
  EXPECT_TRUE(server_.TokenValid(session_.TernCloudToken));
  EXPECT_FALSE(server_.TokenValid(old_token));
  EXPECT_GT(session_.Expiry, Time::Now());
  EXPECT_GE(session_.RefreshSessionTime, before);
  EXPECT_EQ(session_.Username, "alice");
  EXPECT_EQ(session_.WechatNickname, "wx-al");
  EXPECT_EQ(session_.SessionID, session_id);
  EXPECT_EQ(Stored(), session_.Marshal());

  auto requests = server_.RequestsTo(kRefresh);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("token"), old_token);
  // The cloud layer sends the token header as a cookie too, so both must carry the token held
  // before the refresh.
  EXPECT_EQ(requests[0].Cookie("token"), old_token);
  EXPECT_EQ(requests[0].Header("X-Session-id"), session_id);
}

// An empty token counts as success without an update. The answer also carries a new expiry and
// nickname, which would show up in the comparison if any of it were applied.
TEST_F(SessionCloudTest, RefreshAnswerWithoutTokenChangesNothing) {
  SignIn();
  const std::string before = session_.Marshal();
  server_.Script("GET", kRefresh,
                 {.body = devcloud::OkBody({{"token", ""},
                                            {"expiry", "2030-01-01T00:00:00Z"},
                                            {"info", {{"UID", 1001}, {"NickName", "changed"}}}})});
  EXPECT_TRUE(session_.RefreshSession().has_value());
  EXPECT_EQ(session_.Marshal(), before);
  EXPECT_EQ(Stored(), before);
}

// Cases with an error check the mapping from HTTP status to coded error. The last two fail in
// decoding, so only the failure itself is checked: status 404 reaches the decoder as empty data.
TEST_F(SessionCloudTest, RefreshFailuresLeaveTheRecord) {
  SignIn();
  const std::string before = session_.Marshal();
  struct Case {
    const char* name;
    devcloud::Answer answer;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"token refused", {.status = 401}, errno_::ErrLoginExpired},
      {"server down", {.status = 502}, errno_::ErrNetworkFail},
      {"info of the wrong shape",
       {.body = devcloud::OkBody({{"token", "t"}, {"info", "x"}})},
       std::nullopt},
      {"empty data", {.status = 404}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Script("GET", kRefresh, c.answer);
    auto r = session_.RefreshSession();
    ASSERT_FALSE(r.has_value());
    if (c.error) {
      EXPECT_TRUE(r.error().Is(*c.error)) << r.error().Text();
    }
    // Compared after each case, so a change made by one failure cannot hide behind the next.
    EXPECT_EQ(session_.Marshal(), before);
  }
}

// One nanosecond in the past is enough to be expired. The refresh stops when it asks for the
// token, which posts the clear message and returns before any request is made.
TEST_F(SessionCloudTest, RefreshOfAnExpiredSessionSignsOutWithoutCallingTheServer) {
  SignIn();
  session_.Expiry = Time::Now().AddNanoseconds(-1);
  auto r = session_.RefreshSession();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errno_::ErrLoginExpired));
  auto posted = DrainTaskChannel();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].IType, core::MsgSessionClear);
  EXPECT_TRUE(server_.RequestsTo(kRefresh).empty());
}

}  // namespace
}  // namespace orrery::session
