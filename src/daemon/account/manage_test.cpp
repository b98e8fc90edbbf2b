// The account-management operations against devcloud: request frames,
// replies re-encoded in the listed key order, the server's refusals as
// coded errors, and the key relabelling of GetRSAKey. The binding calls,
// which need the helper's device identifier, are tested with the service in
// tests/integration/account_service_test.cpp.
#include "account/manage.h"

#include <mutex>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "account/localbind.h"
#include "base/digest.h"
#include "base/env.h"
#include "cloud/cloud_test_util.h"
#include "crypto/rsa.h"
#include "devcloud.h"
#include "net/errno.h"
#include "session/session_data.h"

namespace orrery::account {
namespace {

// Each test gets its own devcloud server, settings root and signed-in session for alice. The
// session lives in a process-wide object, so the fixture both sets and clears it.
class ManageTest : public ::testing::Test {
 protected:
  // The order matters. The server has to be running before AccountURL() is written to the
  // environment file, the file has to exist before InitEnv() runs, and alice has to be added
  // before a session can be opened for her.
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    cloud_.AddAccount({.username = "alice",
                       .password = "alice-pw",
                       .uid = 1001,
                       .nickname = "Alice",
                       .email = "alice@example.invalid",
                       .phone = "13800000001",
                       .wechat_nickname = "al"});
    // Bob only holds the phone number that alice takes over in
    // PasswordAndPhoneChangesFollowTheServer.
    cloud_.AddAccount({.username = "bob", .uid = 1002, .phone = "13800000002"});
    root_.Write("etc/environment", "ORRERYID_OAUTH_URI=" + cloud_.AccountURL() + "\n");
    env::InitEnv();
    SetSession(cloud_.OpenSession("alice").second);
  }
  // SessionGlobal() outlives the fixture, so without this the identifier of a stopped server would
  // leak into the next test.
  void TearDown() override { SetSession(""); }

  // Writes under the exclusive side of SessionLock(), the lock that readers of the session take
  // shared. An empty sid stands for "signed out".
  static void SetSession(const std::string& sid) {
    std::unique_lock lock(session::SessionLock());
    session::SessionGlobal().SessionID = sid;
  }
  // Scripts a successful reply around data, which is pasted in unquoted and so must itself be JSON
  // text: a string needs its own quotes, as in "sixty". The path is given without the /account
  // prefix, while direct calls to cloud_.Script() spell it out.
  void ScriptData(const std::string& method, const std::string& path, const std::string& data) {
    cloud_.Script(method, "/account" + path,
                  devcloud::Answer{200, R"({"result":true,"code":0,"data":)" + data + "}"});
  }

  devcloud::Server cloud_;
  cloud::testing::SettingsRoot root_;
};

// ASSERT_FALSE leaves only this helper, before error() is read on a success; the calling test is
// marked failed but runs on.
void ExpectCoded(const Result<>& r, int code, const std::string& msg) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), code) << r.error().Text();
  EXPECT_EQ(r.error().Msg(), msg) << r.error().Text();
}

// Drops the value type and keeps the error, so that one function does the comparing. A success is
// passed on as a success and fails there. For a Result<> argument overload resolution prefers the
// non-template function, so the call below does not recurse.
template <typename T>
void ExpectCoded(const Result<T>& r, int code, const std::string& msg) {
  ExpectCoded(r ? Result<>() : Result<>(tl::unexpected(r.error())), code, msg);
}

TEST_F(ManageTest, WithoutASessionNothingIsSent) {
  SetSession("");
  // The transforms throw the value away, which lets calls with different result types share one
  // function type.
  const std::vector<std::pair<const char*, std::function<Result<>()>>> calls = {
      {"Checkpwd", [] { return CheckpwdLogic("pw").transform([](auto&&) {}); }},
      {"SetPassword", [] { return SetPasswordLogic("pw"); }},
      {"ResetPassword", [] { return ResetPasswordLogic("a", "b"); }},
      {"SendCode", [] { return SendCodeLogic("a@b.c").transform([](auto&&) {}); }},
      {"UpdatePhoneEmail",
       [] { return UpdatePhoneEmailLogic("a@b.c", "1", "t", "").transform([](auto&&) {}); }},
      {"UnBindPlatform", [] { return UnBindPlatformLogic("wechat"); }},
      {"DeviceList", [] { return DeviceListLogic(1, 10).transform([](auto&&) {}); }},
      {"DeviceRemove", [] { return DeviceRemoveLogic("d"); }},
      {"MeteInfo", [] { return MeteInfoLogic().transform([](auto&&) {}); }},
      {"Bind", [] { return doBind("u", "n").transform([](auto&&) {}); }},
      {"UnBind", [] { return doUnBind("b"); }},
      {"CheckBind", [] { return doCheckBind("u").transform([](auto&&) {}); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ExpectCoded(call(), 7502, "not login or login expired");
  }
  // The code alone would not prove the point, since a 401 from the server gives the same 7502 (see
  // the devicelist case further down). The empty request list shows that the refusal was made
  // locally.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(ManageTest, RepliesKeepTheListedKeyOrderAndIntegerTypes) {
  cloud_.AddDevice("alice", {{"nexusid", "nx"},
                             {"id", "d1"},
                             {"osVersion", "6.0"},
                             {"hostName", "h<1>"},
                             {"deviceType", 2},
                             {"deviceModel", "m"},
                             {"deviceCode", "c"},
                             {"extra", true}});
  // A device with only an id checks the defaults: missing strings come out as "" and the missing
  // deviceType as 0.
  cloud_.AddDevice("alice", {{"id", "d2"}});
  auto page = DeviceListLogic(1, 10);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(
      page->JSON(),
      R"({"list":[{"deviceCode":"c","deviceModel":"m","deviceType":2,"hostName":"h\u003c1\u003e",)"
      R"("id":"d1","osVersion":"6.0","nexusid":"nx"},{"deviceCode":"","deviceModel":"",)"
      R"("deviceType":0,"hostName":"","id":"d2","osVersion":"","nexusid":""}],)"
      R"("page":{"page_index":1,"page_size":10,"total":2}})");
  auto req = cloud_.RequestsTo("/account/api/daemon/devicelist").at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.query, "page_index=1&page_size=10");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // The session identifier travels twice, as a header and as a cookie of the same name, and both
  // must carry the same value.
  EXPECT_TRUE(cloud_.SessionValid(req.Header("X-OrreryID-SessionID")));
  EXPECT_EQ(req.Cookie("X-OrreryID-SessionID"), req.Header("X-OrreryID-SessionID"));

  auto meta = MeteInfoLogic();
  ASSERT_TRUE(meta) << meta.error().Text();
  // The account was added without a profile image, so that key is present but empty. The masked
  // number keeps the first three and last four digits: 13800000001 gives 138****0001.
  EXPECT_EQ(meta->JSON(),
            R"({"region":"CN","username":"alice","nickname":"Alice","phoneNumber":"13800000001",)"
            R"("email":"alice@example.invalid","profileImage":"","passwordEmpty":false,)"
            R"("encryptPhoneNumber":"138****0001","encryptEmail":"a***@example.invalid"})");

  auto sent = SendCodeLogic("13800000009");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->JSON(), R"({"cd":60})");
  EXPECT_EQ(cloud_.RequestsTo("/account/api/daemon/sendcode").at(0).Json(),
            nlohmann::json({{"phone_or_email", "13800000009"}}));

  // No list at all is written as null, every key still present.
  ScriptData("GET", "/api/daemon/devicelist", R"({"page":{"total":0}})");
  page = DeviceListLogic(2, 5);
  ASSERT_TRUE(page) << page.error().Text();
  // The paging values are taken from the reply and not from the arguments: page 2 with size 5 was
  // asked for, but the reply names neither, so both are 0.
  EXPECT_EQ(page->JSON(), R"({"list":null,"page":{"page_index":0,"page_size":0,"total":0}})");
}

// The steps build on each other: the password check yields the token, the sent code and token
// yield the bind key, and all three together move the number. Reordering them breaks the later
// ones.
TEST_F(ManageTest, PasswordAndPhoneChangesFollowTheServer) {
  ExpectCoded(CheckpwdLogic("wrong"), 7520, "password error");
  // ExpectCoded looks at code and message only, so the data object that the error carries is
  // compared separately.
  EXPECT_EQ(CheckpwdLogic("wrong").error().Data(), nlohmann::json({{"remain", 3}}));
  auto token = CheckpwdLogic("alice-pw");
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->substr(0, 3), "pt-");

  // Bob's number: refused with a bind key, taken over with it.
  ASSERT_TRUE(SendCodeLogic("13800000002"));
  // Repeating the request for the same number at once is refused. The code read below is the one
  // sent by the first request.
  ExpectCoded(SendCodeLogic("13800000002"), 7513, "send captcha too fast");
  const std::string code = cloud_.SentCode("13800000002").value();
  // A wrong code must not use up the token, since the next two calls present the same one again.
  ExpectCoded(UpdatePhoneEmailLogic("13800000002", "000000x", *token, ""), 7521,
              "code check error");
  auto taken = UpdatePhoneEmailLogic("13800000002", code, *token, "");
  ExpectCoded(taken, 7519, "phone or email exist");
  // at() throws if the refusal carries no bind_key, which fails the test here and not in a later,
  // less clear step.
  const std::string key = taken.error().Data().at("bind_key");
  auto moved = UpdatePhoneEmailLogic("13800000002", code, *token, key);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, R"({"phone_or_email":"13800000002","type":"phone"})");
  EXPECT_EQ(cloud_.FindAccount("alice")->phone, "13800000002");
  // The number is moved, not shared: alice has it now and bob's entry is empty.
  EXPECT_EQ(cloud_.FindAccount("bob")->phone, "");

  ExpectCoded(SetPasswordLogic("new"), 7501, "params format error");  // already has one
  ExpectCoded(ResetPasswordLogic("wrong", "new"), 7520, "password error");
  ASSERT_TRUE(ResetPasswordLogic("alice-pw", "new-pw"));
  EXPECT_EQ(cloud_.FindAccount("alice")->password, "new-pw");
  ExpectCoded(DeviceRemoveLogic("nope"), 7504, "record not exist");
}

// The doubled slash is part of the expected request path. Joining or normalising paths in a way
// that folds it into one would leave the list below empty.
TEST_F(ManageTest, UnBindPlatformPostsToTheDoubleSlashPath) {
  ASSERT_TRUE(UnBindPlatformLogic("wechat"));
  auto reqs = cloud_.RequestsTo("/account/api//daemon/unbindplatform/wechat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(cloud_.FindAccount("alice")->wechat_nickname, "");
  // Whatever goes wrong, the caller sees the network error.
  cloud_.Script("POST", "/account/api//daemon/unbindplatform/wechat", devcloud::Answer{500});
  ExpectCoded(UnBindPlatformLogic("wechat"), 7506, "network error");
  // A coded refusal inside a 200 reply is replaced as well. Other operations let such codes
  // through, for example 7520 for a wrong password.
  cloud_.Script("POST", "/account/api//daemon/unbindplatform/wechat",
                devcloud::Answer{200, devcloud::FailBody(10001, "params format error")});
  ExpectCoded(UnBindPlatformLogic("wechat"), 7506, "network error");
}

TEST_F(ManageTest, AnswersThatDoNotDecodeGiveTheNetworkError) {
  // One reply whose data has the wrong JSON type, with the call that has to reject it. The path
  // goes to ScriptData, so it lacks the /account prefix.
  struct Case {
    const char* method;
    const char* path;
    const char* data;
    std::function<Result<>()> call;
  };
  // The mismatches are, in order: a string for an integer, an object for a list, a fraction for an
  // integer, a string where sendcode expects something else, a number for a string, and a string
  // for a boolean. None may be converted silently.
  const std::vector<Case> cases = {
      {"GET", "/api/daemon/devicelist", R"({"list":[{"deviceType":"2"}]})",
       [] { return DeviceListLogic(1, 1).transform([](auto&&) {}); }},
      {"GET", "/api/daemon/devicelist", R"({"list":{}})",
       [] { return DeviceListLogic(1, 1).transform([](auto&&) {}); }},
      {"GET", "/api/daemon/devicelist", R"({"page":{"total":1.5}})",
       [] { return DeviceListLogic(1, 1).transform([](auto&&) {}); }},
      {"POST", "/api/daemon/sendcode", R"("sixty")",
       [] { return SendCodeLogic("a@b.c").transform([](auto&&) {}); }},
      {"POST", "/api/daemon/checkpwd", R"({"password_token":7})",
       [] { return CheckpwdLogic("x").transform([](auto&&) {}); }},
      {"GET", "/api/daemon/meteinfo", R"({"passwordEmpty":"no"})",
       [] { return MeteInfoLogic().transform([](auto&&) {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ScriptData(c.method, c.path, c.data);
    ExpectCoded(c.call(), 7506, "network error");
  }
  // The request failing is the request's error, except for the meta
  // information, where every failure is the network error.
  cloud_.Script("GET", "/account/api/daemon/meteinfo", devcloud::Answer{401});
  ExpectCoded(MeteInfoLogic(), 7506, "network error");
  cloud_.Script("GET", "/account/api/daemon/devicelist", devcloud::Answer{401});
  ExpectCoded(DeviceListLogic(1, 1), 7502, "not login or login expired");
}

TEST_F(ManageTest, GetRSAKeyRelabelsTheServersKey) {
  const std::string pem = cloud_.PublicKeyPem();
  auto block = rsa::DecodePem(pem);
  ASSERT_TRUE(block);
  // Only the label of the PEM block changes; the key bytes stay as they were. PublicKeyPem() has
  // to put the server's original label back.
  block->type = "RSA PUBLIC KEY";
  const std::string relabelled = rsa::EncodePem(*block).value();
  // If both texts were equal, the comparison with pem below would pass without any relabelling.
  ASSERT_NE(relabelled, pem);
  cloud_.Script("GET", "/account/api/key",
                devcloud::Answer{200, devcloud::OkBody(Base64Encode(relabelled))});
  auto got = PublicKeyPem();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, pem);
  // The key fetch carries the Referer of the account server and no session.
  auto req = cloud_.RequestsTo("/account/api/key").at(0);
  EXPECT_EQ(req.Header("Referer"), cloud_.Origin());
  EXPECT_FALSE(req.HasHeader("X-OrreryID-SessionID"));

  // The Base64 layer decodes here, but the text inside holds no PEM block. That is reported as
  // 7500, not as the 7506 used for replies that do not decode.
  cloud_.Script("GET", "/account/api/key",
                devcloud::Answer{200, devcloud::OkBody(Base64Encode("no pem here"))});
  ExpectCoded(PublicKeyPem(), 7500, "system error");
}

}  // namespace
}  // namespace orrery::account
