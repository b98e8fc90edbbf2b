// The account-server call layer against devcloud over real loopback HTTP.
#include "net/http_call.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bus/errors.h"
#include "devcloud.h"
#include "net/errno.h"
#include "test_util.h"

namespace orrery::net {
namespace {

using namespace std::chrono_literals;

// A loopback port that nothing listens on.
int ClosedPort() {
  // The zeroed sin_port makes bind take a free port from the kernel, and getsockname reads back
  // which one it was. The socket is closed before returning and listen is never called on it, so a
  // connect to that port finds no listener.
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

// Gives each test its own devcloud server, while the client behind HTTPCall is shared by the whole
// process. Anything a test changes on that client has to be undone in TearDown, whereas scripted
// answers and recorded requests belong to the test's own server.
class AccountCallTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  void TearDown() override {
    // The limit sits on the shared client and would outlive the test: the 3 seconds set by
    // OverallLimitEndsAnUnansweredCall would otherwise apply to the tests that run after it.
    SetOverallTimeout(0ms);
    server_.Stop();
  }

  std::string Url(std::string_view path) const { return server_.AccountURL() + std::string(path); }
  // AccountURL already ends in "/account", so Url takes the bare path, but Script and RequestsTo
  // match on the path as the server sees it. "/api/t" is therefore called through Url and scripted
  // or looked up as "/account/api/t".
  std::string Full(std::string_view path) const { return "/account" + std::string(path); }
  // Scripts one answer for GET path and calls it.
  Result<std::string> Answered(devcloud::Answer answer, std::string_view path = "/api/t") {
    server_.Script("GET", Full(path), std::move(answer));
    return HTTPCall("GET", Url(path));
  }
  // Returns the newest recorded request. If none arrived, the failure is recorded and an empty
  // request returned, because back() on an empty vector is undefined and a fatal ASSERT cannot be
  // used in a function that returns a value.
  devcloud::Request Last(std::string_view path = "/api/t") const {
    auto all = server_.RequestsTo(Full(path));
    EXPECT_FALSE(all.empty());
    return all.empty() ? devcloud::Request{} : all.back();
  }

  devcloud::Server server_;
};

// The results are discarded on purpose: what matters is the request the server recorded, whatever
// it answered.
TEST_F(AccountCallTest, ContentTypeOnlyForPostWithoutHeaderMap) {
  const AnyMap body{{"a", 1}};
  (void)HTTPCall("POST", Url("/api/t"), std::nullopt, std::nullopt, body);
  EXPECT_EQ(Last().Header("Content-Type"), "application/json");

  (void)HTTPCall("POST", Url("/api/t"), StrMap{{"X-Machine-ID", "m"}}, std::nullopt, body);
  EXPECT_FALSE(Last().HasHeader("Content-Type"));

  (void)HTTPCall("POST", Url("/api/t"), StrMap{}, std::nullopt, body);
  // An empty map still counts as a header map. The default depends on whether the optional holds a
  // value, not on how many headers are in it, so StrMap{} and std::nullopt give different
  // requests.
  EXPECT_FALSE(Last().HasHeader("Content-Type"));

  (void)HTTPCall("GET", Url("/api/t"));
  EXPECT_FALSE(Last().HasHeader("Content-Type"));
  EXPECT_EQ(Last().body, "");
}

TEST_F(AccountCallTest, BodyMapIsSentAsCanonicalJson) {
  // The value 9007199254740993 is 2^53 + 1, which a double cannot hold; had the encoder gone
  // through double, the body would show 9007199254740992. The mixed list checks that 1 stays a
  // number and "2" stays text.
  const AnyMap body{{"b", 1},
                    {"a", "<x>&"},
                    {"n", 1.5},
                    {"big", std::int64_t{9007199254740993}},
                    {"l", {1, "2"}}};
  (void)HTTPCall("POST", Url("/api/t"), std::nullopt, std::nullopt, body);
  EXPECT_EQ(Last().body,
            R"({"a":"\u003cx\u003e\u0026","b":1,"big":9007199254740993,"l":[1,"2"],"n":1.5})");

  // A body that cannot be encoded is returned before anything is sent.
  server_.ClearRequests();
  auto r = HTTPCall("POST", Url("/api/t"), std::nullopt, std::nullopt,
                    AnyMap{{"n", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().IsCoded());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  // This proves something only because ClearRequests ran just before the call; the request from
  // the first half of the test would otherwise still be recorded.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AccountCallTest, QueryIsMergedAndSortedByKey) {
  const AnyMap query{{"a", "x y"}, {"c", 1.5},      {"m", 1000000.0},
                     {"t", true},  {"b", "second"}, {"i", 42}};
  (void)HTTPCall("GET", Url("/api/t?z=1&b=two%20words&bad=%zz"), std::nullopt, query);
  // Both values of b survive, the URL's own before the map's, and the undecodable bad=%zz is gone.
  // The million is written as 1e+06 and its plus sign then escaped to %2B, since a bare plus in a
  // query reads as a blank. For the same reason %20 comes back as a plus.
  EXPECT_EQ(Last().query, "a=x+y&b=two+words&b=second&c=1.5&i=42&m=1e%2B06&t=true&z=1");
  EXPECT_EQ(Last().Param("b"), "two words");

  // Without a query map the URL goes out as it was written.
  (void)HTTPCall("GET", Url("/api/t?z=1&a=%7e"));
  // A rebuild would have sorted the keys and decoded the escape, giving a=~&z=1. The unchanged
  // text shows that the merge step is skipped without a map, rather than run with an empty one.
  EXPECT_EQ(Last().query, "z=1&a=%7e");
}

TEST_F(AccountCallTest, HeadersAreCanonicalAndSessionHeadersAlsoCookies) {
  const StrMap headers{{"X-OrreryID-SessionID", "sid-1"},
                       {"token", "tok-1"},
                       {"X-Machine-ID", "m-1"},
                       {"referer", "http://r.example"}};
  (void)HTTPCall("GET", Url("/api/t"), headers, std::nullopt, std::nullopt,
                 StrMap{{"halcyon", "h-1"}});
  const auto r = Last();
  // Compares names byte for byte, so a header sent in the wrong capitalisation counts as absent.
  // Canonical form raises the first letter and each letter after a hyphen and lowers the others,
  // which turns X-OrreryID-SessionID into X-Orreryid-Sessionid.
  auto has_exact = [&](std::string_view name, std::string_view value) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v == value;
    }
    return false;
  };
  EXPECT_TRUE(has_exact("X-Orreryid-Sessionid", "sid-1"));
  EXPECT_TRUE(has_exact("Token", "tok-1"));
  EXPECT_TRUE(has_exact("X-Machine-Id", "m-1"));
  EXPECT_TRUE(has_exact("Referer", "http://r.example"));
  // The cookie keeps the name as the caller spelled it, although the header of the same value went
  // out in canonical form. Cookie names are case-sensitive, so deriving them from the canonical
  // header name would change the cookie.
  EXPECT_EQ(r.Cookie("X-OrreryID-SessionID"), "sid-1");
  EXPECT_EQ(r.Cookie("token"), "tok-1");
  EXPECT_EQ(r.Cookie("halcyon"), "h-1");
  EXPECT_FALSE(r.Cookie("X-Machine-ID"));
}

TEST_F(AccountCallTest, HeaderValueWithLineBreakIsRefusedUnsent) {
  // Written out as it stands, this value would end the token header and start a second one called
  // X-Evil. The call fails as a whole instead of sending a shortened value, and it reports a
  // network error, unlike a malformed URL or method, which gives a plain error.
  auto r = HTTPCall("GET", Url("/api/t"), StrMap{{"token", "a\r\nX-Evil: 1"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errno_::ErrNetworkFail));
  EXPECT_TRUE(server_.Requests().empty());
}

// One answer and its expected outcome. The loop looks at data first, then coded, then plain, so a
// row fills just one of them. An empty string in data means success with no bytes, while an empty
// optional means the call must fail; with both optionals empty, plain is compared even when it is
// "".
struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::string> data;  // success with these bytes
  std::optional<Error> coded;       // or this coded error
  std::string plain;                // or a plain error with this text
};

TEST_F(AccountCallTest, AnswersAndTheirResults) {
  // Numbers inside data pass through double: 5.0 comes back as 5, and 1e999 fails because it
  // overflows. The rows with 401 and 500 carry "result":true to show that the status is judged
  // before the body. A body of null decodes to an envelope with result false and no code, hence a
  // plain error with empty text.
  const AnswerCase cases[] = {
      {"no data", 200, R"({"result":true})", "", {}, ""},
      {"null data", 200, R"({"result":true,"data":null})", "", {}, ""},
      {"object data, keys sorted",
       200,
       R"({"result":true,"data":{"b":1,"a":"x"}})",
       R"({"a":"x","b":1})",
       {},
       ""},
      {"string data", 200, R"({"result":true,"data":"s<"})", R"("s\u003c")", {}, ""},
      {"number data", 200, R"({"result":true,"data":5.0})", "5", {}, ""},
      {"large number", 200, R"({"result":true,"data":{"n":1e21}})", R"({"n":1e+21})", {}, ""},
      {"array data",
       200,
       R"({"result":true,"data":[1,"a",null,{}]})",
       R"([1,"a",null,{}])",
       {},
       ""},
      {"bool data", 200, R"({"result":true,"data":false})", "false", {}, ""},
      {"members in other case", 200, R"({"Result":true,"DATA":7})", "7", {}, ""},
      {"unknown members ignored", 200, R"({"result":true,"extra":[1],"err":{"x":1}})", "", {}, ""},
      {"2004", 200, R"({"result":false,"code":2004})", {}, errno_::ErrRecordNotExist, ""},
      {"9999", 200, R"({"result":false,"code":9999})", {}, errno_::ErrNetworkFail, ""},
      {"10004", 200, R"({"result":false,"code":10004})", {}, errno_::ErrNetworkFail, ""},
      {"10000", 200, R"({"result":false,"code":10000})", {}, errno_::ErrParamInvalid, ""},
      {"10002", 200, R"({"result":false,"code":10002})", {}, errno_::ErrParamInvalid, ""},
      {"10005", 200, R"({"result":false,"code":10005})", {}, errno_::ErrParamInvalid, ""},
      {"10008", 200, R"({"result":false,"code":10008})", {}, errno_::ErrParamInvalid, ""},
      {"10009", 200, R"({"result":false,"code":10009})", {}, errno_::ErrParamInvalid, ""},
      {"10001", 200, R"({"result":false,"code":10001})", {}, errno_::ErrParamsFormat, ""},
      {"10003", 200, R"({"result":false,"code":10003})", {}, errno_::ErrParamsFormat, ""},
      {"10006", 200, R"({"result":false,"code":10006})", {}, errno_::ErrCodeCheck, ""},
      {"10007", 200, R"({"result":false,"code":10007})", {}, errno_::ErrCaptchaTooFast, ""},
      {"10011", 200, R"({"result":false,"code":10011})", {}, errno_::ErrNicknameIllegal, ""},
      {"10021", 200, R"({"result":false,"code":10021})", {}, errno_::ErrNicknameOncePerDay, ""},
      {"unknown code", 200, R"({"result":false,"code":12345,"msg":"boom"})", {}, {}, "boom"},
      {"no code at all", 200, R"({"result":false})", {}, {}, ""},
      {"null body", 200, "null", {}, {}, ""},
      {"401", 401, R"({"result":true})", {}, errno_::ErrLoginExpired, ""},
      {"500", 500, R"({"result":true})", {}, errno_::ErrNetworkFail, ""},
      {"404", 404, "", {}, errno_::ErrNetworkFail, ""},
      {"redirect is not followed", 302, "", {}, errno_::ErrNetworkFail, ""},
      {"not JSON", 200, "hello", {}, {}, "invalid character 'h' looking for beginning of value"},
      {"empty body", 200, "", {}, {}, "unexpected end of JSON input"},
      {"trailing text",
       200,
       R"({"result":true} x)",
       {},
       {},
       "invalid character 'x' after top-level value"},
      {"array body",
       200,
       "[1]",
       {},
       {},
       "json: cannot unmarshal array into Go value of type utils.ResponseSt"},
      {"result of the wrong kind",
       200,
       R"({"result":"yes"})",
       {},
       {},
       "json: cannot unmarshal string into Go struct field ResponseSt.result of type bool"},
      {"fractional code",
       200,
       R"({"result":false,"code":1.5})",
       {},
       {},
       "json: cannot unmarshal number 1.5 into Go struct field ResponseSt.code of type int64"},
      {"data out of range",
       200,
       R"({"result":true,"data":[1e999]})",
       {},
       {},
       "json: cannot unmarshal number 1e999 into Go struct field ResponseSt.data of type float64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row scripts the same path again and makes exactly one call, so an answer is used up by
    // its own row and does not spill into the next.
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

TEST_F(AccountCallTest, PlainErrorsBecome7500OnTheBus) {
  auto unknown = Answered({.body = R"({"result":false,"code":12345,"msg":"boom <now>"})"});
  ASSERT_FALSE(unknown);
  const bus::WrapError on_bus = bus::GenErrorByErr(unknown.error());
  EXPECT_EQ(on_bus.name, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(on_bus.body, R"({"code":7500,"msg":"boom \u003cnow\u003e","data":null})");

  auto not_json = Answered({.body = "<html>"});
  ASSERT_FALSE(not_json);
  EXPECT_EQ(
      bus::GenErrorByErr(not_json.error()).body,
      R"({"code":7500,"msg":"invalid character '\u003c' looking for beginning of value","data":null})");

  auto expired = Answered({.status = 401});
  ASSERT_FALSE(expired);
  EXPECT_EQ(bus::GenErrorByErr(expired.error()).body,
            R"({"code":7502,"msg":"not login or login expired","data":null})");
}

TEST_F(AccountCallTest, PasswordAndPhoneErrorsCarryTheirData) {
  struct {
    int server_code;
    int code;
    const char* msg;
  } cases[] = {{10016, 7520, "password error"}, {10022, 7519, "phone or email exist"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_code);
    // Doubled braces are fmt's escape for a literal brace. For 10016 the body becomes
    // {"result":false,"code":10016,"msg":"m","data":{"b":2.0,"a":"<"}}. The server's "m" must not
    // appear in the result, since the message comes from the code table.
    auto r = Answered(
        {.body = fmt::format(R"({{"result":false,"code":{},"msg":"m","data":{{"b":2.0,"a":"<"}}}})",
                             c.server_code)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), c.code);
    EXPECT_EQ(r.error().Msg(), c.msg);
    // The data is decoded and encoded again rather than passed through: keys are sorted, 2.0
    // becomes 2 and < is escaped. On the bus it is embedded as a JSON object, not as a quoted
    // string.
    EXPECT_EQ(ErrorData(r.error()), R"({"a":"\u003c","b":2})");
    EXPECT_EQ(
        bus::GenErrorByErr(r.error()).body,
        fmt::format(R"({{"code":{},"msg":"{}","data":{{"a":"\u003c","b":2}}}})", c.code, c.msg));
  }
}

TEST_F(AccountCallTest, CutShortBodyIsAReadError) {
  auto r = Answered({.body = R"({"result":true,"data":)", .truncate = true});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().IsCoded());
  // The part that did arrive is incomplete JSON too, so the text is checked to tell the two
  // failures apart. The decoder would say "unexpected end of JSON input"; the read failure has to
  // be reported before decoding is tried.
  EXPECT_TRUE(r.error().Text().starts_with("reading response body")) << r.error().Text();
}

TEST_F(AccountCallTest, BodySizeIsBounded) {
  // Exactly at the bound: read and decoded.
  std::string fits = R"({"result":true,"data":1})";
  // Blanks after the top-level value are legal JSON, so padding changes the size and not the
  // meaning. The text is 24 bytes long and the bound 16777216, which makes 16777192 blanks.
  fits += std::string(kMaxBodyBytes - fits.size(), ' ');
  auto ok = Answered({.body = fits});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "1");

  // One more blank leaves the JSON valid, so the size alone can make this call fail.
  auto big = Answered({.body = fits + " "});
  ASSERT_FALSE(big);
  EXPECT_FALSE(big.error().IsCoded());
  EXPECT_EQ(big.error().Text(), "response body larger than 16777216 bytes");
}

TEST_F(AccountCallTest, RefusedConnectionIsNetworkError) {
  auto r = HTTPCall("GET", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/api/t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errno_::ErrNetworkFail));
}

TEST_F(AccountCallTest, MalformedRequestIsReturnedUnsent) {
  // The IPv6 host lacks its closing bracket, and the method below contains a blank, which an HTTP
  // token may not. Both are caught while the request is being built and come back as plain errors
  // instead of ErrNetworkFail.
  auto bad_url = HTTPCall("GET", "http://[::1/x");
  ASSERT_FALSE(bad_url);
  EXPECT_FALSE(bad_url.error().IsCoded());
  auto bad_method = HTTPCall("GE T", Url("/api/t"));
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error().Text(), R"(net/http: invalid method "GE T")");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AccountCallTest, OverallLimitEndsAnUnansweredCall) {
  SetOverallTimeout(3s);
  server_.Script("GET", Full("/api/t"), {.body = R"({"result":true})", .delay = 60s});
  const auto start = std::chrono::steady_clock::now();
  auto r = HTTPCall("GET", Url("/api/t"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errno_::ErrNetworkFail));
  // The lower bound shows that the call really waited, with 100 ms of slack for timer rounding.
  // The upper bound leaves room for a slow machine yet stays well under the 60 second delay, so
  // the limit and not the answer ended the call.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 30s);
}

TEST_F(AccountCallTest, ConnectionsAreReused) {
  server_.Script("GET", Full("/api/t"), {.body = R"({"result":true})"});
  server_.Script("GET", Full("/api/t"), {.body = R"({"result":true})"});
  ASSERT_TRUE(HTTPCall("GET", Url("/api/t")));
  ASSERT_TRUE(HTTPCall("GET", Url("/api/t")));
  auto all = server_.RequestsTo(Full("/api/t"));
  ASSERT_EQ(all.size(), 2u);
  // remote_port is the client's end of the connection. Two equal ports mean that the second
  // request travelled over the connection the first one had opened.
  EXPECT_EQ(all[0].remote_port, all[1].remote_port);
}

TEST_F(AccountCallTest, ConcurrentCallsShareTheClient) {
  server_.Handle(devcloud::kAccount, "GET", "/api/echo", [](const devcloud::Request& r) {
    return devcloud::Reply{.body = devcloud::OkBody({{"n", r.Param("n")}})};
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread index is captured by value because the loop goes on changing t while the threads
    // run. Results are counted in an atomic and checked after the joins, so one expectation covers
    // all 8 * 25 = 200 calls.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each call gets its own number, since i stays below 100: thread 3, round 7 sends 307. The
        // echoed value then shows whether an answer reached the caller it belongs to.
        const std::string n = std::to_string(t * 100 + i);
        auto r = HTTPCall("GET", Url("/api/echo"), std::nullopt, AnyMap{{"n", n}});
        if (r && *r == R"({"n":")" + n + R"("})") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
}

// Every secret the calls below carry, in requests and in answers; none may
// reach the log file, at any level.
TEST_F(AccountCallTest, LogLinesShowNoSecrets) {
  static test::TempDir log_dir;  // the logger writes here for the rest of the run
  log::Options o;
  o.directory = log_dir.path();
  o.file_name = "http-call-test.log";
  o.level = log::Level::kDebug;
  o.to_stdout = false;
  log::Configure(o);

  // Each secret has its own number, so a failure points to the place it leaked from. The search
  // matches substrings: a leaked tok-S12 is also reported as tok-S1, so look at the longest match
  // first.
  const StrMap headers{{"token", "tok-S1"}, {"X-OrreryID-SessionID", "sid-S2"}};
  const StrMap cookies{{"halcyon", "hal-S3"}};
  const AnyMap query{{"key", "key-S4"}};
  const AnyMap body{{"password", "pw-S5"}, {"old_password", "pw-S5b"}};
  auto call = [&](std::string_view url) {
    return HTTPCall("POST", url, headers, query, body, cookies);
  };

  server_.Script("POST", Full("/api/t"),
                 {.body = R"({"result":true,"data":{"token":"tok-S6","session_id":"sid-S6"}})"});
  EXPECT_TRUE(call(Url("/api/t")));
  server_.Script("POST", Full("/api/t"),
                 {.body = R"({"result":false,"code":10016,"data":{"password_token":"pt-S7"}})"});
  EXPECT_FALSE(call(Url("/api/t")));
  // From here on the answers cannot be parsed, first because the body is cut short and then
  // because it is not JSON. Masking therefore has to find the secrets in raw text and cannot rely
  // on a decoded document.
  server_.Script("POST", Full("/api/t"),
                 {.body = R"({"result":true,"data":{"token":"tok-S8","autoLoginKey":"alk-S9","x":)",
                  .truncate = true});
  EXPECT_FALSE(call(Url("/api/t")));
  server_.Script("POST", Full("/api/t"),
                 {.body = R"(<html>"token": "tok-S10", "SessionID":"sid-S10")"});
  EXPECT_FALSE(call(Url("/api/t")));
  // The padding makes the body far longer than what a log line keeps, so this call covers masking
  // together with cutting. Code 1 is not in the result table, which makes it a plain failure.
  std::string large =
      R"({"result":false,"code":1,"msg":"m","data":{"access_token":"tok-S11"},"pad":")";
  large += std::string(100 * 1024, 'x') + "\"}";
  server_.Script("POST", Full("/api/t"), {.body = large});
  EXPECT_FALSE(call(Url("/api/t")));
  server_.Script("POST", Full("/api/t"), {.status = 500});
  // These last calls put secrets into the URL's own query on three failure paths: a bad status, a
  // refused connection and a URL that does not parse at all.
  EXPECT_FALSE(call(Url("/api/t?token=tok-S12&session_id=sid-S12")));
  EXPECT_FALSE(call("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/api/t?key=key-S13"));
  EXPECT_FALSE(HTTPCall("GET", "http://[::1/x?token=tok-S14"));
  // The file is read straight afterwards, so lines still held by the logger have to be written out
  // first.
  log::Flush();

  const std::string text = test::ReadFile(log::CurrentFile());
  o.level = log::Level::kInfo;
  o.to_stdout = true;  // later tests read log lines from standard output
  // The logger is put back before the first ASSERT below, because a fatal failure leaves the test
  // at once and would keep the debug settings for the tests that follow.
  log::Configure(o);
  // Without these two checks an empty log would pass the search for secrets. They prove that the
  // decode failure and the bad status were in fact logged.
  ASSERT_NE(text.find("parse response body url:"), std::string::npos) << text;
  ASSERT_NE(text.find("http response code:[500]"), std::string::npos) << text;
  for (const char* secret : {"tok-S1", "sid-S2", "hal-S3", "key-S4", "pw-S5", "pw-S5b", "tok-S6",
                             "sid-S6", "pt-S7", "tok-S8", "alk-S9", "tok-S10", "sid-S10", "tok-S11",
                             "tok-S12", "sid-S12", "key-S13", "tok-S14"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

TEST(ProxyFromEnvironment, ChoosesByScheme) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://api.example.com/x", "http://hp.example:3128"},
      {"https://api.example.com/x", "http://sp.example:8080"},
      {"http://localhost:8080/x", ""},
      {"http://127.0.0.5/x", ""},
      {"http://[::1]:80/x", ""},
      {"https://internal.corp/x", ""},
      {"https://a.internal.corp/x", ""},
      {"https://notinternal.corp/x", "http://sp.example:8080"},
      {"https://sub.only.example/x", ""},
      {"https://only.example/x", "http://sp.example:8080"},
      {"http://10.1.2.3/x", ""},
      {"http://10.2.0.1/x", "http://hp.example:3128"},
      {"http://192.168.7.7/x", ""},
      {"http://ported.example:8443/x", ""},
      {"http://ported.example/x", "http://hp.example:3128"},
  };
  test::ScopedEnv hp("HTTP_PROXY", "hp.example:3128");
  test::ScopedEnv hp_lower("http_proxy", "http://ignored.example:1");
  test::ScopedEnv sp("HTTPS_PROXY", std::nullopt);
  test::ScopedEnv sp_lower("https_proxy", "http://sp.example:8080");
  test::ScopedEnv np("NO_PROXY", std::nullopt);
  test::ScopedEnv np_lower(
      "no_proxy", "internal.corp, .only.example,10.1.0.0/16,192.168.7.7,ported.example:8443");
  HttpClient client;
  for (const auto& c : cases) EXPECT_EQ(client.ProxyFor(c.url), c.want) << c.url;

  test::ScopedEnv all("NO_PROXY", "*");
  // A new client is built after the change, so the check does not depend on when a client reads
  // its environment.
  HttpClient none;
  EXPECT_EQ(none.ProxyFor("https://api.example.com/x"), "");
}

TEST(ProxyFromEnvironment, RequestsGoThroughTheProxy) {
  devcloud::Server proxy;
  ASSERT_TRUE(proxy.Start());
  test::ScopedEnv hp("HTTP_PROXY", std::nullopt);
  test::ScopedEnv hp_lower("http_proxy", proxy.Origin());
  test::ScopedEnv np("NO_PROXY", std::nullopt);
  test::ScopedEnv np_lower("no_proxy", std::nullopt);
  HttpClient client;
  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the proxy. A plain HTTP proxy is sent the full URL in the request line, which is what the
  // recorded full_path is checked for.
  auto r = client.Do({.method = "GET", .url = "http://orrery-proxy-test.invalid/account/x"});
  ASSERT_TRUE(r) << r.error().Text();
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].full_path.starts_with("http://orrery-proxy-test.invalid"))
      << seen[0].full_path;

  // Loopback targets are reached directly even with a dead proxy configured.
  test::ScopedEnv dead("http_proxy", "http://127.0.0.1:" + std::to_string(ClosedPort()));
  HttpClient direct;
  auto d = direct.Do({.method = "GET", .url = proxy.AccountURL() + "/y"});
  ASSERT_TRUE(d) << d.error().Text();
  // The 404 is the server's own answer to a path nobody scripted. Going through the dead proxy
  // would have produced an error and no status.
  EXPECT_EQ(d->status, 404);
}

// TLS peers are always verified: a server whose certificate no trusted
// authority signed gets no request at all.
TEST(TlsVerification, UntrustedCertificateIsRefused) {
  test::TempDir dir;
  const std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
  test::Process::Options gen_options;
  gen_options.argv = {"openssl", "req",   "-x509",         "-newkey", "rsa:2048",
                      "-nodes",  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                      "-days",   "1",     "-keyout",       key,       "-out",
                      cert};
  test::Process gen(gen_options);
  ASSERT_EQ(gen.Wait(60s), 0) << gen.Output();

  devcloud::Options options;
  options.tls_cert_file = cert;
  options.tls_key_file = key;
  devcloud::Server server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Origin().starts_with("https://"));
  // With a good answer waiting, a client that accepted the certificate would succeed, and the test
  // would notice.
  server.Script("GET", "/account/api/t", {.body = R"({"result":true})"});

  auto r = HTTPCall("GET", server.AccountURL() + "/api/t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errno_::ErrNetworkFail));
  // HTTPCall reports this as ErrNetworkFail, which a refused connection gives as well. Asking the
  // client directly keeps the transport's own text, which shows that the certificate was the
  // cause.
  auto raw = AccountClient().Do({.method = "GET", .url = server.AccountURL() + "/api/t"});
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().Text().find("certificate"), std::string::npos) << raw.error().Text();
  EXPECT_TRUE(server.Requests().empty());
}

// Query values are written in their plain text form, as the reference
// client's default formatting writes them.
TEST(QueryValues, PlainTextForms) {
  // The largest unsigned value would be rounded if it passed through double. Doubles switch to an
  // exponent of at least two digits from 1e6 upwards and below 1e-4: 123456 and 0.0001 stay plain,
  // while 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
  struct Case {
    nlohmann::json value;
    const char* want;
  } cases[] = {
      {"text as is", "text as is"},
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {-0.5, "-0.5"},
      {100.0, "100"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {1000000.0, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {true, "true"},
      {nullptr, "<nil>"},
      {nlohmann::json::array({1, "a"}), "[1 a]"},
      {nlohmann::json{{"b", "x"}, {"a", 1}}, "map[a:1 b:x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.want) << c.value.dump();
  // Escaping works on bytes, not characters: é is two bytes in UTF-8 and becomes %C3%A9.
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
}

TEST(HeaderForms, CanonicalNamesAndCookiePairs) {
  EXPECT_EQ(CanonicalHeaderKey("x-orreryid-sessionid"), "X-Orreryid-Sessionid");
  EXPECT_EQ(CanonicalHeaderKey("TOKEN"), "Token");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  // A blank is not allowed in a header name, so the name is returned unchanged instead of being
  // capitalised.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(CookiePair("token", "abc"), "token=abc");
  EXPECT_EQ(CookiePair("s", "a b"), "s=\"a b\"");
  // A semicolon would end the cookie, and quotes and backslashes are not allowed in its value, so
  // these characters are dropped. A blank is kept, but the value is then put in quotes, as in the
  // line above.
  EXPECT_EQ(CookiePair("s", "a;b\"c\\d"), "s=abcd");
}

}  // namespace
}  // namespace orrery::net
