// The cloud-server call layer against devcloud over real loopback HTTP, and
// the stand-in servers' session endpoints driven through both call layers
// the way the daemon drives them.
#include "client/cloud_call.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/config.h"
#include "base/log.h"
#include "devcloud.h"
#include "net/errno.h"
#include "net/http_call.h"
#include "test_util.h"

namespace orrery::client {
namespace {

using namespace std::chrono_literals;

// Leaves the port at 0 so that bind picks a free one, reads it back with getsockname and closes
// the socket. The socket never listened, so a connection to the returned port is refused unless
// another process takes the port in between.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Computes the digest straight with OpenSSL and writes two lower-case digits per byte, 32
// characters for MD5.
std::string Md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// devcloud plus a settings file whose Server is devcloud's cloud server.
class CloudCallTest : public ::testing::Test {
 protected:
  // The server starts first because the settings text needs its URL and access token key. The
  // configuration is loaded last, once the file exists under the directory that ORRERY_TEST_ROOT
  // names.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    server_.AddAccount(
        {.username = "alice", .uid = 1001, .nexusid = "nx-1", .openid = "op-1", .nickname = "Al"});
    root_.Write(
        "usr/share/orrery-orreryid-daemon/settings/settings.ini",
        "[terncloud]\nServer = " + server_.CloudURL() +
            "\nClientID = c\nState = st\nCacheDir = /tmp/c\nClearCycle = 1\nWhiteListCycle = 1\n"
            "MsgPullCycle = 1\nAccessTokenKey = " +
            server_.options().access_token_key + "\n");
    ASSERT_TRUE(config::InitTernCloudConf());
  }
  void TearDown() override { server_.Stop(); }

  // Api gives the URL a call is made to, and Full gives the same endpoint as the path the server
  // sees. For "/t" these are the server's origin plus "/cloud/api/v0/t" and "/cloud/api/v0/t"
  // alone, so a script and its request must use the same argument.
  std::string Api(std::string_view path) const { return TernCloudServerAPI() + std::string(path); }
  std::string Full(std::string_view path) const { return "/cloud/api/v0" + std::string(path); }
  // Scripts one answer and fetches it at once, so the result is this layer's reading of exactly
  // that answer.
  Result<std::string> Answered(devcloud::Answer answer, std::string_view path = "/t") {
    server_.Script("GET", Full(path), std::move(answer));
    return HTTPCall("GET", Api(path));
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. The empty Request
  // keeps back() from being called on an empty list.
  devcloud::Request Last(std::string_view path = "/t") const {
    auto all = server_.RequestsTo(Full(path));
    EXPECT_FALSE(all.empty());
    return all.empty() ? devcloud::Request{} : all.back();
  }

  // The order matters: root_env_ is built from root_.path(), and being declared later it is
  // destroyed before the directory.
  test::TempDir root_;
  test::ScopedEnv root_env_{"ORRERY_TEST_ROOT", root_.path()};
  devcloud::Server server_;
};

TEST_F(CloudCallTest, ApiBaseIsTheServerSettingWithApiV0) {
  EXPECT_EQ(TernCloudServerAPI(), server_.CloudURL() + "/api/v0");
}

// One expected outcome per row, looked at in the order data, coded, plain. An empty string in data
// expects success without data, while an unset data expects a failure. The field plain is compared
// only when both optionals are unset.
struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::string> data;
  std::optional<Error> coded;
  std::string plain;
};

// The rows also fix what decides first. A 500 whose body says result true is still ErrNetworkFail,
// and a 404 whose body carries code 2004 is still empty data, so the status goes before the body.
// Object data is encoded anew, which is why b, a comes back as a, b.
TEST_F(CloudCallTest, AnswersAndTheirResults) {
  const AnswerCase cases[] = {
      {"no data", 200, R"({"result":true})", "", {}, ""},
      {"object data, keys sorted",
       200,
       R"({"result":true,"data":{"b":1,"a":"x"}})",
       R"({"a":"x","b":1})",
       {},
       ""},
      {"array data",
       200,
       R"({"result":true,"data":[{"path":"/usr/bin/x"}]})",
       R"([{"path":"/usr/bin/x"}])",
       {},
       ""},
      {"2004",
       200,
       R"({"result":false,"code":2004,"msg":"none"})",
       {},
       errno_::ErrRecordNotExist,
       ""},
      {"2005", 200, R"({"result":false,"code":2005,"msg":"x"})", {}, {}, "x"},
      // The account-server table does not apply here.
      {"10016", 200, R"({"result":false,"code":10016,"msg":"pw","data":{}})", {}, {}, "pw"},
      {"10004", 200, R"({"result":false,"code":10004,"msg":"gone"})", {}, {}, "gone"},
      {"404", 404, "", "", {}, ""},
      {"404 with a body", 404, R"({"result":false,"code":2004})", "", {}, ""},
      {"401", 401, "", {}, errno_::ErrLoginExpired, ""},
      {"500", 500, R"({"result":true})", {}, errno_::ErrNetworkFail, ""},
      {"403", 403, "", {}, errno_::ErrNetworkFail, ""},
      {"not JSON", 200, "<html>", {}, {}, "invalid character '<' looking for beginning of value"},
      {"code of the wrong kind",
       200,
       R"({"result":false,"code":"2004"})",
       {},
       {},
       "json: cannot unmarshal string into Go struct field ResponseSt.code of type int64"},
  };
  // A failing ASSERT leaves the whole test, so the rows after it don't run. The trace names the
  // row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Answered({.status = c.status, .body = c.body});
    if (c.data) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *c.data);
    } else if (c.coded) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().IsCoded());
      EXPECT_EQ(r.error().Text(), c.coded->Text());
    } else {
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().IsCoded());
      EXPECT_EQ(r.error().Text(), c.plain);
    }
  }
}

// The token is given as "Token" to show that the match ignores case, and the cookie keeps the
// caller's spelling. The other two must arrive as headers only.
TEST_F(CloudCallTest, OnlyTheTokenHeaderIsAlsoACookie) {
  (void)HTTPCall(
      "GET", Api("/t"),
      net::StrMap{{"Token", "tok-1"}, {"X-Machine-ID", "m-1"}, {"X-OrreryID-SessionID", "sid-1"}});
  const auto r = Last();
  EXPECT_EQ(r.Header("Token"), "tok-1");
  EXPECT_EQ(r.Cookie("Token"), "tok-1");
  EXPECT_EQ(r.Header("X-Machine-Id"), "m-1");
  EXPECT_FALSE(r.Cookie("X-Machine-ID"));
  EXPECT_EQ(r.Header("X-Orreryid-Sessionid"), "sid-1");
  EXPECT_FALSE(r.Cookie("X-OrreryID-SessionID"));
}

TEST_F(CloudCallTest, NoContentTypeIsAdded) {
  (void)HTTPCall("POST", Api("/t"), std::nullopt, std::nullopt, net::AnyMap{{"b", 2}, {"a", "<"}});
  const auto r = server_.RequestsTo(Full("/t"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].HasHeader("Content-Type"));
  EXPECT_EQ(r[0].body, R"({"a":"\u003c","b":2})");
}

// The parameter already in the URL is sorted in with those of the map, so z=9 moves from first to
// last place. The space in "Pro Edition" is sent as a plus sign.
TEST_F(CloudCallTest, QueryIsMergedAndSorted) {
  (void)HTTPCall(
      "GET", Api("/t?z=9"), std::nullopt,
      net::AnyMap{{"os_version", "23.1"}, {"os_name", "nimo"}, {"os_edition", "Pro Edition"}});
  EXPECT_EQ(Last().query, "os_edition=Pro+Edition&os_name=nimo&os_version=23.1&z=9");
}

// The two failures differ in kind. A refused connection is the coded ErrNetworkFail, but an answer
// cut off inside its body gives an uncoded error, so code that compares with ErrNetworkFail
// doesn't match it.
TEST_F(CloudCallTest, TransportFailuresAreNetworkErrors) {
  auto refused = HTTPCall("GET", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/api/v0/t",
                          net::StrMap{{"token", "tok-x"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errno_::ErrNetworkFail));

  auto cut = Answered({.body = R"({"result":true,"data":{"a":)", .truncate = true});
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().IsCoded());
}

// Each secret sits in a different place: C1 and C2 in request headers, C3 in a complete answer, C4
// in a cut-off one, C5 in the query of a request answered with 500, and C6 in the query of a
// refused connection. Debug level is used so that the answer data is logged too.
TEST_F(CloudCallTest, LogLinesShowNoTokens) {
  test::TempDir dir;
  log::Options o;
  o.directory = dir.path();
  o.file_name = "cloud-call-test.log";
  o.level = log::Level::kDebug;
  o.to_stdout = false;
  log::Configure(o);

  const net::StrMap headers{{"token", "tok-C1"}, {"X-Session-id", "sid-C2"}};
  server_.Script("GET", Full("/t"),
                 {.body = R"({"result":true,"data":{"token":"tok-C3","info":{"UID":1}}})"});
  EXPECT_TRUE(HTTPCall("GET", Api("/t"), headers));
  server_.Script("GET", Full("/t"),
                 {.body = R"({"result":true,"data":{"token":"tok-C4")", .truncate = true});
  EXPECT_FALSE(HTTPCall("GET", Api("/t"), headers));
  server_.Script("GET", Full("/t"), {.status = 500});
  EXPECT_FALSE(HTTPCall("GET", Api("/t?key=key-C5"), headers));
  EXPECT_FALSE(HTTPCall("GET", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/t?key=key-C6",
                        headers));
  (void)log::Flush();
  const std::string text = test::ReadFile(log::CurrentFile());
  // Logging goes back to info level and stdout before the checks, because a failing ASSERT below
  // would return with the test's settings still in force.
  o.level = log::Level::kInfo;
  o.to_stdout = true;
  log::Configure(o);

  // These two lines must be present, otherwise an empty log would pass the search for secrets
  // without proving anything.
  ASSERT_NE(text.find("http request do error:"), std::string::npos) << text;
  ASSERT_NE(text.find("response get data:"), std::string::npos) << text;
  for (const char* secret : {"tok-C1", "sid-C2", "tok-C3", "tok-C4", "key-C5", "key-C6"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

// The session endpoints of devcloud as the daemon uses them: sign-in through
// the account-server layer, renewal and sign-out through this layer.
TEST_F(CloudCallTest, SessionLifecycleAgainstDevcloud) {
  // The steps build on each other: the code gives token and sid, renewal gives token2, and later
  // calls use token2 and sid. Reordering them breaks the later checks.
  const std::string code = server_.IssueCode("alice");
  // Sign-in goes to the cloud server's address but through the account-server layer, whose error
  // table turns a used code into ErrCodeCheck. This layer would return only a plain error for it.
  auto login = net::HTTPCall("POST", Api("/login"), net::StrMap{{"X-Machine-ID", "machine-1"}},
                             std::nullopt, net::AnyMap{{"code", code}, {"state", "st"}});
  ASSERT_TRUE(login) << login.error().Text();
  auto sess = nlohmann::json::parse(*login);
  EXPECT_EQ(sess["nexusid"], "nx-1");
  // The sign-in answer holds the uid as a string, while the renewal answer below holds it as a
  // number under "UID".
  EXPECT_EQ(sess["uid"], "1001");
  EXPECT_EQ(sess["machine_id"], "machine-1");
  const std::string token = sess["token"], sid = sess["session_id"];
  EXPECT_TRUE(server_.TokenValid(token));
  EXPECT_TRUE(server_.SessionValid(sid));

  // A code is good for one sign-in.
  auto again = net::HTTPCall("POST", Api("/login"), net::StrMap{{"X-Machine-ID", "machine-1"}},
                             std::nullopt, net::AnyMap{{"code", code}, {"state", "st"}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(errno_::ErrCodeCheck));

  // Renewal replaces the token.
  auto refresh =
      HTTPCall("GET", Api("/refresh"), net::StrMap{{"token", token}, {"X-Session-id", sid}});
  ASSERT_TRUE(refresh) << refresh.error().Text();
  auto r = nlohmann::json::parse(*refresh);
  const std::string token2 = r["token"];
  EXPECT_NE(token2, token);
  EXPECT_EQ(r["info"]["UID"], 1001);
  EXPECT_EQ(r["info"]["NickName"], "Al");
  // The old token is dead as soon as the renewal is answered, so whoever renews must keep the new
  // one.
  EXPECT_FALSE(server_.TokenValid(token));
  auto stale = HTTPCall("GET", Api("/refresh"), net::StrMap{{"token", token}});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(errno_::ErrLoginExpired));

  // The nexus access token: key = md5(access-token key + token), token as cookie.
  const std::string key = Md5Hex(server_.options().access_token_key + token2);
  auto nat = net::HTTPCall("GET", server_.CloudURL() + "/api/v0/nexusAccessToken",
                           net::StrMap{{"Referer", server_.CloudURL()}}, net::AnyMap{{"key", key}},
                           std::nullopt, net::StrMap{{"token", token2}});
  ASSERT_TRUE(nat) << nat.error().Text();
  EXPECT_FALSE(nlohmann::json::parse(*nat)["access_token"].get<std::string>().empty());
  auto bad_key =
      net::HTTPCall("GET", server_.CloudURL() + "/api/v0/nexusAccessToken", std::nullopt,
                    net::AnyMap{{"key", "0"}}, std::nullopt, net::StrMap{{"token", token2}});
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().Is(errno_::ErrParamInvalid));

  // Whitelist: none seeded -> 7504; seeded -> the list.
  auto empty = HTTPCall("GET", Api("/access/list"), net::StrMap{{"token", token2}});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(errno_::ErrRecordNotExist));
  server_.SetWhitelist(
      nlohmann::json::array({{{"name", "n"}, {"appid", "a"}, {"path", "/usr/bin/n"}}}));
  auto list =
      HTTPCall("GET", Api("/access/list"), net::StrMap{{"token", token2}},
               net::AnyMap{{"os_name", "nimo"}, {"os_edition", "e"}, {"os_version", "1.0"}});
  ASSERT_TRUE(list) << list.error().Text();
  // The keys come back sorted, not in the order they were seeded in.
  EXPECT_EQ(*list, R"([{"appid":"a","name":"n","path":"/usr/bin/n"}])");

  // Account-server calls with the session id.
  const net::StrMap session{{"Content-Type", "application/json"}, {"X-OrreryID-SessionID", sid}};
  EXPECT_TRUE(net::HTTPCall("POST", server_.AccountURL() + "/api/daemon/userinfo", session,
                            std::nullopt, net::AnyMap{{"nickname", "Alice"}}));
  EXPECT_EQ(server_.FindAccount("alice")->nickname, "Alice");
  // The same session changes the nickname a second time straight after the first change, which is
  // refused with its own coded error.
  auto twice = net::HTTPCall("POST", server_.AccountURL() + "/api/daemon/userinfo", session,
                             std::nullopt, net::AnyMap{{"nickname", "Alicia"}});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(errno_::ErrNicknameOncePerDay));
  // Asks the client directly instead of HTTPCall, because autoLoginKey stands at the top level of
  // the body and not under "data".
  auto key_answer = net::AccountClient().Do(
      {.method = "GET",
       .url = server_.AccountURL() + "/api/daemon/registerloginkey?username=alice",
       .headers = {{"Content-Type", "application/json"}, {"X-Orreryid-Sessionid", sid}},
       .body_for_any_status = true});
  ASSERT_TRUE(key_answer);
  EXPECT_FALSE(nlohmann::json::parse(key_answer->body)["autoLoginKey"].get<std::string>().empty());
  auto rsa = net::HTTPCall("GET", server_.AccountURL() + "/api/key",
                           net::StrMap{{"Referer", server_.Origin()}});
  ASSERT_TRUE(rsa) << rsa.error().Text();
  // The data is a JSON string and is returned still encoded, so it begins with the quotation mark.
  // Callers have to decode it.
  EXPECT_EQ(rsa->front(), '"');

  // Sign-out at both servers.
  EXPECT_TRUE(net::HTTPCall("GET", server_.AccountURL() + "/oauth2/logout",
                            net::StrMap{{"Referer", server_.AccountURL()}}, std::nullopt,
                            std::nullopt, net::StrMap{{"halcyon", sid}}));
  EXPECT_FALSE(server_.SessionValid(sid));
  EXPECT_TRUE(HTTPCall("GET", Api("/logout"), net::StrMap{{"token", token2}}));
  EXPECT_FALSE(server_.TokenValid(token2));
}

// A scripted answer serves one request. The first renewal gets the 401 although its token is
// valid, the second with the same token reaches the built-in endpoint, and both requests are
// recorded.
TEST_F(CloudCallTest, ScriptedAnswersComeBeforeTheBuiltInOnes) {
  server_.Script("GET", Full("/refresh"), {.status = 401});
  auto [token, sid] = server_.OpenSession("alice");
  auto scripted = HTTPCall("GET", Api("/refresh"), net::StrMap{{"token", token}});
  ASSERT_FALSE(scripted);
  EXPECT_TRUE(scripted.error().Is(errno_::ErrLoginExpired));
  EXPECT_TRUE(HTTPCall("GET", Api("/refresh"), net::StrMap{{"token", token}}));
  EXPECT_EQ(server_.RequestsTo(Full("/refresh")).size(), 2u);
}

TEST(DevcloudProgram, RunsStandaloneAndPrintsItsBaseUrls) {
  test::TempDir dir;
  const std::string seed = dir.Write(
      "seed.json", R"({"accounts":[{"username":"bob","uid":7,"nexusid":"nx-7","code":"bob-code"}],
                       "whitelist":[{"name":"n","appid":"a","path":"/usr/bin/n"}]})");
  test::Process::Options options;
  options.argv = {std::string(ORRERY_BINARY_DIR) + "/tools/devcloud/devcloud", "--seed", seed};
  test::Process p(options);
  // Waits for the closing brace with its newline, so the first line is complete before it is
  // parsed.
  ASSERT_TRUE(p.WaitForOutput("}\n", 10s)) << p.Output();
  auto urls = nlohmann::json::parse(p.Output().substr(0, p.Output().find('\n')));
  const std::string origin = "http://127.0.0.1:" + std::to_string(urls["port"].get<int>());
  EXPECT_EQ(urls["account"], origin + "/account");
  EXPECT_EQ(urls["cloud"], origin + "/cloud");
  EXPECT_EQ(urls["sync"], origin + "/sync/api/v1");
  EXPECT_EQ(urls["openapi"], origin + "/openapi/v1");

  // The "code" in the seed works as bob's sign-in code, so no separate call has to issue one.
  auto login = net::HTTPCall("POST", urls["cloud"].get<std::string>() + "/api/v0/login",
                             net::StrMap{{"X-Machine-ID", "m"}}, std::nullopt,
                             net::AnyMap{{"code", "bob-code"}, {"state", "s"}});
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*login)["nexusid"], "nx-7");

  // SIGTERM has to lead to an orderly exit with status 0. Ending by the signal itself would fail
  // the check.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace orrery::client
