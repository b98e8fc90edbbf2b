// The cloud service on a private session bus with a real keyring, devcloud
// as the servers, and python3-dbusmock standing in for the desktop's login
// client (the one peer outside this system).
#include "cloud/daemon.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "client/cloud_call.h"
#include "cloud/cloud_test_util.h"
#include "devcloud.h"
#include "keyring/keyring.h"
#include "keyring_fixture.h"
#include "net/errno.h"
#include "session/session_data.h"
#include "test_util.h"

namespace orrery::cloud {
namespace {

using namespace std::chrono_literals;
using testing::DrainTaskChannel;
using testing::SettingsRoot;

// Drives a real Daemon over a private bus and checks what a client sees: replies, error names,
// signals, properties and the requests that reach the servers. SetUp brings up servers, settings,
// bus and observer; each test then starts the login client and the daemon as it needs, and SignIn
// runs the login to its LoginState signal. The mock client calls back over the bus from the name
// OnAuthorized checks. Tests that inspect the task channel start the daemon without its task loop,
// which would otherwise take the messages. Session fields are touched under SessionLock because
// handlers run on other threads.
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// EVP_Digest sets n to the digest length, 16 for MD5, which gives 32 characters. The 02 in the
// format keeps a leading zero: byte 0x0a becomes "0a", not "a".
std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Signals seen by a plain client of the bus.
class Observer {
 public:
  explicit Observer(const std::string& address) {
    // value() throws when the bus cannot be opened, and the same holds for the matches below, so a
    // broken set-up fails here and not later as a signal that never comes.
    conn_ = bus::Connection::OpenAddress(address).value();
    for (const char* rule : {"type='signal',interface='com.orrery.terncloud.Daemon'",
                             "type='signal',interface='com.orrery.orreryid',member='LoginState'",
                             "type='signal',interface='org.freedesktop.DBus.Properties'"}) {
      slots_.push_back(conn_
                           ->AddMatch(rule,
                                      [this](const bus::Message& m) {
                                        // The callback can run while the test thread reads seen_,
                                        // so both sides take the mutex.
                                        std::lock_guard lock(mu_);
                                        seen_.push_back(m);
                                      })
                           .value());
    }
  }
  // Hands out copies in order of arrival, so a test can look at them without the lock while more
  // signals come in.
  std::vector<bus::Message> Signals(const std::string& member) {
    std::lock_guard lock(mu_);
    std::vector<bus::Message> out;
    for (const auto& m : seen_) {
      if (m.member == member) out.push_back(m);
    }
    return out;
  }
  // The values of LoginStatus signals (each carries one av argument).
  std::vector<std::int32_t> Statuses() {
    std::vector<std::int32_t> out;
    for (const auto& m : Signals("LoginStatus")) {
      // Unwraps the one argument: an array whose first item is a variant around the number. A
      // signal that carries [<1>] yields 1, and at() throws if the array is empty.
      out.push_back(*m.args.at(0).Items()->at(0).Inner()->AsInt32());
    }
    return out;
  }
  // The count is a lower bound over what arrived since the last Clear, not since this call. Clear
  // before the action under test, or an earlier signal of the same name satisfies the wait at
  // once.
  bool WaitFor(const std::string& member, std::size_t count, std::chrono::milliseconds t = 5s) {
    return test::WaitUntil([&] { return Signals(member).size() >= count; }, t);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  bus::ConnPtr& conn() { return conn_; }

 private:
  // Declared first, destroyed last: the matches go before what they fill.
  std::mutex mu_;
  std::vector<bus::Message> seen_;
  bus::ConnPtr conn_;
  std::vector<bus::Slot> slots_;
};

class CloudDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers come first because the settings and the environment file below contain their
    // addresses.
    ASSERT_TRUE(cloud_.Start());
    cloud_.AddAccount({.username = "alice",
                       .uid = 1001,
                       .nexusid = "nx-alice",
                       .openid = "op-alice",
                       .nickname = "Alice",
                       .code = "code-alice"});
    cloud_.SetWhitelist(nlohmann::json::array({{{"name", "notes"},
                                                {"appid", "a1"},
                                                {"path", "/usr/bin/notes"},
                                                {"show_switcher", true}}}));

    // Tests depend on these values: ClientID and Scope come back in the Authorize call, and State
    // has to equal the st-1 that the mock's Approve hands to OnAuthorized.
    settings_.emplace("AccessTokenKey = " + cloud_.options().access_token_key +
                          "\nClientID = test-client\nScope = base profile\nState = st-1\n",
                      "ClearCycle = 24\nWhiteListCycle = 60\nMsgPullCycle = 60\n",
                      cloud_.CloudURL());
    settings_->Write("etc/os-version",
                     "[Version]\nEditionName=Pro\nMajorVersion=20\nMinorVersion=1\n");
    settings_->Write("etc/environment",
                     std::string("ORRERYID_OAUTH_URI=") + cloud_.AccountURL() + "\n");
    // Runs after etc/environment is written, so the account address it picks up is the one of this
    // test's server.
    env::InitEnv();

    keyring_ = test::Keyring::Start();
    observer_.emplace(keyring_->BusAddress());
    // The task channel belongs to the process, not to a daemon, so messages left by an earlier
    // test would be counted in this one.
    DrainTaskChannel();
  }

  void TearDown() override {
    // The daemon goes first, while the bus, the client and the servers it talks to still exist.
    // The channel is drained last to catch what was posted on the way down.
    daemon_.reset();
    StopClient();
    observer_.reset();
    DrainTaskChannel();
  }

  // The login client stand-in, recording Register and Authorize; Approve(code)
  // and Cancel() make it call back like the real client does.
  void StartClient() {
    test::Process::Options o;
    o.argv = {"/usr/bin/python3", "-m", "dbusmock", kClientName, kClientPath, kClientInterface};
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring_->BusAddress()}};
    client_ = std::make_unique<test::Process>(o);
    // The Python process needs time to claim its name, and a call made before that would fail. A
    // failed NameHasOwner call counts as not yet there, so polling goes on.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          auto r = observer_->conn()->Call(bus::kDBusName, bus::kDBusPath, bus::kDBusInterface,
                                           "NameHasOwner", {bus::Value(kClientName)});
          return r && r->args.at(0).AsBool().value_or(false);
        },
        10s))
        << client_->Output();
    // The empty body makes the mock just record the call. The signatures mirror what the daemon
    // sends: four strings here, and for Authorize a string, an array of scopes and two more
    // strings.
    AddClientMethod("Register", "ssss", "", "");
    AddClientMethod("Authorize", "sasss", "", "");
    // The {} takes the method, signature and argument list. The snippet turns the outcome into a
    // string: empty on success, otherwise "error name: message", which lets a test compare with ""
    // or search for the error name. call_blocking means Approve returns after the daemon has
    // answered OnAuthorized.
    const std::string call =
        "import dbus\n"
        "try:\n"
        "    self.connection.call_blocking('com.orrery.terncloud.Daemon', "
        "'/com/orrery/terncloud/Daemon', 'com.orrery.terncloud.Daemon', {})\n"
        "    ret = ''\n"
        "except dbus.exceptions.DBusException as e:\n"
        "    ret = e.get_dbus_name() + ': ' + e.get_dbus_message()\n";
    // The template is put together at run time as a std::string, which fmt accepts as a format
    // only through fmt::runtime.
    AddClientMethod("Approve", "s", "s",
                    fmt::format(fmt::runtime(call), "'OnAuthorized', 'ss', [args[0], 'st-1']"));
    AddClientMethod("Cancel", "", "s", fmt::format(fmt::runtime(call), "'OnCancel', '', []"));
  }
  void StopClient() { client_.reset(); }

  void AddClientMethod(const std::string& name, const std::string& in, const std::string& out,
                       const std::string& code) {
    auto r = observer_->conn()->Call(kClientName, kClientPath, kMock, "AddMethod",
                                     {bus::Value(kClientInterface), bus::Value(name),
                                      bus::Value(in), bus::Value(out), bus::Value(code)});
    // A failed ASSERT ends this helper, not the test that called it; the same goes for
    // StartClient, StartDaemon and SignIn.
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The argument lists of the calls the stand-in received.
  std::vector<std::vector<bus::Value>> ClientCalls(const std::string& method) {
    auto r = observer_->conn()->Call(kClientName, kClientPath, kMock, "GetMethodCalls",
                                     {bus::Value(method)});
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::vector<bus::Value>> out;
    if (!r) return out;
    for (const auto& call : *r->args.at(0).Items()) {
      std::vector<bus::Value> args;
      // Each record is a pair of call time and argument list, so item 1 holds the arguments, and
      // Inner takes off the variant around each one.
      for (const auto& v : *call.Items()->at(1).Items()) args.push_back(*v.Inner());
      out.push_back(args);
    }
    return out;
  }
  std::string ClientCall(const std::string& method, std::vector<bus::Value> args = {}) {
    auto r = observer_->conn()->Call(kClientName, kClientPath, kClientInterface, method,
                                     std::move(args));
    // The error becomes the returned text, so an absent client also fails a comparison with "".
    if (!r) return r.error().Text();
    return *r->args.at(0).AsString();
  }

  void StartDaemon(bool loop = true) {
    Daemon::Options o;
    o.home = home_.path();
    // Set before the daemon is built, which publishes this id as MachineID and sends it with the
    // login.
    hw_.ID = "hw-1";
    auto d = newDaemon(hw_, sess_, o);
    ASSERT_TRUE(d) << d.error().Text();
    daemon_ = std::move(*d);
    ASSERT_TRUE(daemon_->Export());
    // The account service shares this connection in the daemon; its name
    // is what the LoginState watcher listens to.
    ASSERT_TRUE(daemon_->conn()->RequestName(kAccountName, 4));
    // Without the loop, posted messages stay in the channel, where a test can take them out with
    // DrainTaskChannel.
    if (loop) daemon_->TaskDealing();
  }

  Result<bus::Message> CallDaemon(const std::string& method, std::vector<bus::Value> args = {}) {
    return observer_->conn()->Call(kDBusName, kDBusPath, kDBusInterface, method, std::move(args));
  }
  bus::Value Property(const std::string& name) {
    auto r = observer_->conn()->Call(kDBusName, kDBusPath, bus::kPropertiesInterface, "Get",
                                     {bus::Value(kDBusInterface), bus::Value(name)});
    EXPECT_TRUE(r) << r.error().Text();
    // Get answers with a variant, which Inner removes. After a failed call the empty value lets
    // the test go on to report its own expectations.
    return r ? *r->args.at(0).Inner() : bus::Value();
  }

  // Signs alice in through the whole road.
  void SignIn() {
    ASSERT_TRUE(CallDaemon("Login"));
    ASSERT_EQ(ClientCall("Approve", {bus::Value(cloud_.IssueCode("alice"))}), "");
    // LoginState is the last signal OnAuthorized sends, so once it is here UserData has been
    // refreshed. It reaches the observer apart from the reply to Approve, hence the wait.
    ASSERT_TRUE(observer_->WaitFor("LoginState", 1));
  }

  devcloud::Server cloud_;
  std::optional<SettingsRoot> settings_;
  std::unique_ptr<test::Keyring> keyring_;
  std::optional<Observer> observer_;
  std::unique_ptr<test::Process> client_;
  test::TempDir home_;
  hardware::Hardware hw_;
  session::SessionData sess_;
  // Declared last and so destroyed first: the daemon works on the sess_ above, which tests also
  // change directly to steer it.
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(CloudDaemonTest, SignInThroughTheLoginClient) {
  StartClient();
  StartDaemon();
  auto avail = CallDaemon("Available");
  ASSERT_TRUE(avail);
  EXPECT_EQ(avail->args.at(0).AsBool(), true);

  ASSERT_TRUE(CallDaemon("Login"));
  auto reg = ClientCalls("Register");
  ASSERT_EQ(reg.size(), 1u);
  // The client is told where to call back: the daemon's own bus name, path and interface.
  EXPECT_EQ(reg[0], (std::vector<bus::Value>{bus::Value("test-client"), bus::Value(kDBusName),
                                             bus::Value(kDBusPath), bus::Value(kDBusInterface)}));
  auto auth = ClientCalls("Authorize");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(*auth[0].at(0).AsString(), "test-client");
  // The setting "base profile" is split at the blank and travels as an array of two strings.
  EXPECT_EQ(auth[0].at(1).AsStrings(), (std::vector<std::string>{"base", "profile"}));
  EXPECT_EQ(*auth[0].at(2).AsString(), cloud_.CloudURL() + "/oauth/callback");
  EXPECT_EQ(*auth[0].at(3).AsString(), "st-1");
  EXPECT_TRUE(observer_->Statuses().empty()) << "nothing happens before the callback";

  ASSERT_EQ(ClientCall("Approve", {bus::Value(cloud_.IssueCode("alice"))}), "");
  ASSERT_TRUE(observer_->WaitFor("LoginState", 1));
  auto state = observer_->Signals("LoginState").at(0);
  // The sign-in form has three arguments: state, nexus id and the uid as text. The sign-out form
  // has two, with the signature "is".
  EXPECT_EQ(state.signature, "iss");
  EXPECT_EQ(state.args.at(0).AsInt32(), 1);
  EXPECT_EQ(*state.args.at(1).AsString(), "nx-alice");
  EXPECT_EQ(*state.args.at(2).AsString(), "1001");
  // The switch refresh of the login announces itself (4) from the task
  // loop, so it may arrive before or after the sign-in status (1).
  EXPECT_TRUE(observer_->WaitFor("LoginStatus", 2));
  auto statuses = observer_->Statuses();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{kStatusSignedIn, kStatusSwitchesRefreshed}));

  // Read from the real keyring, so this proves that the session was saved and not just held in
  // memory.
  auto stored = keyring::Get(session::kSessionService, session::kSessionUser);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(nlohmann::json::parse(*stored)["nexusid"], "nx-alice");

  auto user = Property("UserData").AsMap();
  ASSERT_TRUE(user);
  std::set<std::string> keys;
  for (const auto& [k, v] : *user) {
    keys.insert(k);
    EXPECT_EQ(v.kind(), bus::Value::Kind::kString) << k;
  }
  // The whole key set is compared, so a key that is added, dropped or renamed fails here.
  EXPECT_EQ(keys,
            (std::set<std::string>{"nexusid", "openid", "uid", "username", "nickname", "region",
                                   "profile_image", "email", "phone", "wechat_nickname"}));
  EXPECT_EQ(*user->at("username").AsString(), "alice");
  EXPECT_EQ(*Property("MachineID").AsString(), "hw-1");

  // The switches of the now-known account were rebuilt from the whitelist.
  EXPECT_TRUE(std::filesystem::exists(SwitcherFilePath(home_.path(), "nx-alice")));
}

TEST_F(CloudDaemonTest, OnlyTheLoginClientMayHandOverACode) {
  StartClient();
  StartDaemon();
  ASSERT_TRUE(CallDaemon("Login"));
  // Any other connection is refused, even with a valid code.
  auto r = CallDaemon("OnAuthorized", {bus::Value(cloud_.IssueCode("alice")), bus::Value("st-1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().BusName(), "com.orrery.terncloud.Daemon.OnAuthorized");
  EXPECT_EQ(r.error().Text(), errno_::ErrAccessForbidden.Text());

  // A code the server rejects: its error, nothing emitted.
  auto bad = ClientCall("Approve", {bus::Value("not-a-code")});
  EXPECT_NE(bad.find("com.orrery.terncloud.Daemon.OnAuthorized"), std::string::npos) << bad;

  // There is no event to wait for when nothing should happen, so a late signal gets 200 ms to show
  // up before the checks.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(observer_->Signals("LoginStatus").empty());
  EXPECT_TRUE(observer_->Signals("LoginState").empty());
  std::shared_lock lock(session::SessionLock());
  EXPECT_TRUE(sess_.NexusID.empty());
  EXPECT_TRUE(sess_.TernCloudToken.empty());
}

TEST_F(CloudDaemonTest, CancelAndAbsentClient) {
  StartDaemon();
  // No login client: Login fails with the Register call's error.
  auto r = CallDaemon("Login");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().BusName(), "com.orrery.terncloud.Daemon.Login");
  EXPECT_NE(r.error().Text().find(kClientName), std::string::npos) << r.error().Text();

  // Started after the daemon: Login looks for the client at the time of the call, so the daemon
  // needs no restart once the client appears.
  StartClient();
  ASSERT_TRUE(CallDaemon("Login"));
  ASSERT_EQ(ClientCall("Cancel"), "");
  ASSERT_TRUE(observer_->WaitFor("LoginStatus", 1));
  EXPECT_EQ(observer_->Statuses(), std::vector<std::int32_t>{kStatusCancelled});
}

TEST_F(CloudDaemonTest, LogoutSignsOutEverywhere) {
  StartClient();
  StartDaemon();
  SignIn();
  std::string token, sid;
  {
    // Copied before Logout clears them, to be compared with what the two logout requests carry.
    std::shared_lock lock(session::SessionLock());
    token = sess_.TernCloudToken;
    sid = sess_.SessionID;
  }
  ASSERT_FALSE(token.empty());
  // Drops the LoginState of the sign-in, which would satisfy the wait after Logout and be read as
  // its result.
  observer_->Clear();

  ASSERT_TRUE(CallDaemon("Logout"));
  ASSERT_TRUE(observer_->WaitFor("LoginState", 1));
  auto state = observer_->Signals("LoginState").at(0);
  EXPECT_EQ(state.signature, "is");
  EXPECT_EQ(state.args.at(0).AsInt32(), 2);
  EXPECT_EQ(*state.args.at(1).AsString(), "");
  EXPECT_EQ(observer_->Statuses().at(0), kStatusSignedOut);

  // The Logout reply does not show that the servers have been told, so the requests are waited
  // for.
  ASSERT_TRUE(cloud_.WaitForRequests("/account/oauth2/logout", 1, 5s));
  ASSERT_TRUE(cloud_.WaitForRequests("/cloud/api/v0/logout", 1, 5s));
  auto account = cloud_.RequestsTo("/account/oauth2/logout").at(0);
  // The two servers identify the session differently: the account side by the session id in a
  // cookie, the cloud side by the token in a header.
  EXPECT_EQ(account.Cookie("halcyon"), sid);
  EXPECT_EQ(account.Header("Referer"), cloud_.AccountURL());
  EXPECT_EQ(cloud_.RequestsTo("/cloud/api/v0/logout").at(0).Header("token"), token);

  auto user = Property("UserData").AsMap();
  ASSERT_TRUE(user);
  // After sign-out the ten keys stay and their values turn empty, so clients need not handle
  // missing keys.
  EXPECT_EQ(user->size(), 10u);
  for (const auto& [k, v] : *user) EXPECT_EQ(*v.AsString(), "") << k;
  EXPECT_FALSE(keyring::Get(session::kSessionService, session::kSessionUser));

  // Signed out: a second Logout has no token and posts nothing.
  auto again = CallDaemon("Logout");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().BusName(), "com.orrery.terncloud.Daemon.Logout");
  EXPECT_EQ(again.error().Text(), errno_::ErrParamInvalid.Text());
}

TEST_F(CloudDaemonTest, ExpiryWatchSignsOutTenSecondsAhead) {
  StartClient();
  StartDaemon(/*loop=*/false);
  SignIn();
  // The sign-in posts messages too, and without the loop they would be counted with those of the
  // tick.
  DrainTaskChannel();
  for (int left : {11, 9}) {
    {
      std::unique_lock lock(session::SessionLock());
      // The two values lie on either side of the ten-second limit: with 11 seconds left the tick
      // posts nothing, with 9 it posts one MsgSessionClear.
      sess_.Expiry = Time::FromUnix(std::time(nullptr) + left);
      // A renewal time of now keeps the daily renewal out of the tick, so the expiry check is the
      // one thing at work.
      sess_.RefreshSessionTime = Time::Now();
    }
    daemon_->MonitorTick();
    auto posted = DrainTaskChannel();
    if (left == 11) {
      EXPECT_TRUE(posted.empty()) << left;
    } else {
      ASSERT_EQ(posted.size(), 1u) << left;
      EXPECT_EQ(posted[0].IType, core::MsgSessionClear);
    }
  }
}

TEST_F(CloudDaemonTest, RenewalOncePerLocalDayRetriedWhileItFails) {
  StartClient();
  StartDaemon(/*loop=*/false);
  SignIn();
  // The clock shows five seconds past local midnight; the last renewal was
  // the day before.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // With tm_isdst at -1 mktime works out by itself whether summer time holds at midnight, which
  // can differ from the current hour on a change-over day.
  tm.tm_hour = 0, tm.tm_min = 0, tm.tm_sec = 5, tm.tm_isdst = -1;
  const auto midnight_plus = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  Daemon::Options o;
  {
    std::unique_lock lock(session::SessionLock());
    sess_.RefreshSessionTime = Time::FromUnix(std::mktime(&tm) - 3600);
  }
  // Rebuild the service with the moved clock.
  daemon_.reset();
  o.home = home_.path();
  // The clock stands still at this moment, so every tick sees the same day, however long the test
  // takes.
  o.now = [midnight_plus] { return midnight_plus; };
  auto d = newDaemon(hw_, sess_, o);
  ASSERT_TRUE(d);
  daemon_ = std::move(*d);
  {
    std::unique_lock lock(session::SessionLock());
    // Set again because building a daemon loads the stored session into sess_, over the value set
    // before. One hour back from 00:00:05 is 23:00:05 of the previous day: the gap is small, so it
    // is the change of date that makes the renewal due.
    sess_.RefreshSessionTime = Time::FromUnix(std::mktime(&tm) - 3600);
  }
  cloud_.ClearRequests();

  // Failing renewals are tried at every tick.
  devcloud::Answer fail;
  fail.status = 500;
  // Each scripted answer serves one request. Two of them make the first two ticks fail, and the
  // third tick gets the server's normal answer.
  cloud_.Script("GET", "/cloud/api/v0/refresh", fail);
  cloud_.Script("GET", "/cloud/api/v0/refresh", fail);
  daemon_->MonitorTick();
  daemon_->MonitorTick();
  EXPECT_EQ(cloud_.RequestsTo("/cloud/api/v0/refresh").size(), 2u);

  // Then one succeeds, and the rest of the day asks nothing.
  daemon_->MonitorTick();
  daemon_->MonitorTick();
  daemon_->MonitorTick();
  // Two failures and one success make three; the fourth and fifth tick find the day's renewal done
  // and send nothing.
  EXPECT_EQ(cloud_.RequestsTo("/cloud/api/v0/refresh").size(), 3u);
  std::shared_lock lock(session::SessionLock());
  // The successful renewal has moved the time from the previous day to the new one, which is what
  // stops the later ticks.
  EXPECT_GE(sess_.RefreshSessionTime.UnixSeconds(), std::mktime(&tm));
}

// Expiries past 2262 do not fit a count of nanoseconds; "never expires"
// dates are compared as instants and never sign the session out.
TEST_F(CloudDaemonTest, FarExpiriesNeverSignOut) {
  StartClient();
  StartDaemon(/*loop=*/false);
  SignIn();
  DrainTaskChannel();
  // A signed 64-bit count of nanoseconds since 1970 ends on 2262-04-11 at 23:47:16 UTC, so the
  // first date lies minutes beyond it. If it wrapped, it would look long past and the tick would
  // post a sign-out.
  for (const char* expiry :
       {"2262-04-12T00:00:00Z", "2300-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    auto t = Time::Parse(expiry);
    ASSERT_TRUE(t) << expiry;
    {
      std::unique_lock lock(session::SessionLock());
      sess_.Expiry = *t;
      sess_.RefreshSessionTime = Time::Now();
    }
    daemon_->MonitorTick();
    EXPECT_TRUE(DrainTaskChannel().empty()) << expiry;
  }
}

// A tick that finds the previous check still running is skipped: a renewal
// that waits for the server is never joined by a second one.
TEST_F(CloudDaemonTest, ExpiryChecksNeverOverlap) {
  StartClient();
  StartDaemon(/*loop=*/false);
  SignIn();
  {
    std::unique_lock lock(session::SessionLock());
    // Three days back puts the last renewal on an earlier date in any time zone, so the next tick
    // has to ask the server.
    sess_.RefreshSessionTime = Time::FromUnix(std::time(nullptr) - 3 * 86400);
  }
  cloud_.ClearRequests();
  devcloud::Answer slow;
  // A failure on purpose: the renewal stays due, so the tick after the join can show that the
  // check runs again.
  slow.status = 500;
  slow.delay = 3s;
  cloud_.Script("GET", "/cloud/api/v0/refresh", slow);
  std::thread first([&] { daemon_->MonitorTick(); });
  // Makes sure the first check is already waiting for its answer; without this the ticks below
  // could come first and do the renewal themselves.
  ASSERT_TRUE(cloud_.WaitForRequests("/cloud/api/v0/refresh", 1, 5s));
  for (int i = 0; i < 3; ++i) daemon_->MonitorTick();  // return at once
  EXPECT_EQ(cloud_.RequestsTo("/cloud/api/v0/refresh").size(), 1u);
  // Join before the next tick: until the first check has ended, that tick would be skipped and the
  // second request never sent.
  first.join();
  // The check is free again once the first one ended.
  daemon_->MonitorTick();
  EXPECT_EQ(cloud_.RequestsTo("/cloud/api/v0/refresh").size(), 2u);
}

// A server that never answers holds a request for at most the call layer's
// time limit.
TEST_F(CloudDaemonTest, ServerCallsEndWithinTheTimeLimit) {
  StartClient();
  StartDaemon(/*loop=*/false);
  SignIn();
  devcloud::Answer hang;
  // Ten seconds beyond the limit, so the call can end in time just through the limit itself. The
  // test therefore runs for about kCallTimeout.
  hang.delay = client::kCallTimeout + 10s;
  hang.body = R"({"result":true,"code":0,"msg":"","data":{"token":"late"}})";
  cloud_.Script("GET", "/cloud/api/v0/refresh", hang);
  // Called on the session directly, so the error itself can be examined and no tick stands in
  // between.
  auto r = sess_.RefreshSession();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errno_::ErrNetworkFail)) << r.error().Text();
  std::shared_lock lock(session::SessionLock());
  // The held-back answer is a well-formed success, so this shows that it was not taken over after
  // the timeout.
  EXPECT_NE(sess_.TernCloudToken, "late");
}

// A renewal in flight when the user signs out: its answer is dropped, the
// session stays cleared in memory and in the keyring.
TEST_F(CloudDaemonTest, SignOutDuringARenewalStaysSignedOut) {
  StartClient();
  StartDaemon();
  SignIn();
  devcloud::Answer late;
  // Two seconds leave room for the whole Logout to finish while the renewal is still waiting.
  late.delay = 2s;
  // A valid answer with a new token and a distant expiry, so nothing but the sign-out can be the
  // reason for dropping it.
  late.body = R"({"result":true,"code":0,"msg":"","data":{"token":"renewed-token",)"
              R"("expiry":"2099-01-01T00:00:00Z","info":{"UserName":"alice","NickName":"A"}}})";
  cloud_.ClearRequests();
  cloud_.Script("GET", "/cloud/api/v0/refresh", late);
  Result<> renewal;
  std::thread renew([&] { renewal = daemon_->AutoRenewalSess(); });
  // Logout has to come after the renewal was sent; otherwise the renewal would find no session and
  // the case would not arise.
  ASSERT_TRUE(cloud_.WaitForRequests("/cloud/api/v0/refresh", 1, 5s));
  observer_->Clear();
  ASSERT_TRUE(CallDaemon("Logout"));
  ASSERT_TRUE(observer_->WaitFor("LoginState", 1));
  // After the join the late answer has been dealt with, so the checks below see the final state.
  // Checked earlier, they could pass before the answer had a chance to restore the session.
  renew.join();
  {
    std::shared_lock lock(session::SessionLock());
    EXPECT_EQ(sess_.TernCloudToken, "");
    EXPECT_EQ(sess_.NexusID, "");
    EXPECT_EQ(sess_.Username, "");
  }
  EXPECT_FALSE(keyring::Get(session::kSessionService, session::kSessionUser));
  auto user = Property("UserData").AsMap();
  ASSERT_TRUE(user);
  for (const auto& [k, v] : *user) EXPECT_EQ(*v.AsString(), "") << k;
}

TEST_F(CloudDaemonTest, StartUpWithAProfileButNoTokenSignsOut) {
  session::SessionData stored;
  stored.NexusID = "nx-alice";
  stored.Username = "alice";
  // Written before StartDaemon, because the session is read from the keyring while the daemon is
  // built.
  ASSERT_TRUE(keyring::Set(session::kSessionService, session::kSessionUser, stored.Marshal()));
  StartDaemon(/*loop=*/false);
  {
    std::shared_lock lock(session::SessionLock());
    ASSERT_EQ(sess_.Username, "alice");
  }
  // Called by hand, as the start-up step is not part of StartDaemon. A user name without a token
  // counts as a broken session and is signed out with the usual two signals.
  daemon_->TernCloudTokenErrLogout();
  ASSERT_TRUE(observer_->WaitFor("LoginState", 1));
  EXPECT_EQ(observer_->Statuses(), std::vector<std::int32_t>{kStatusSignedOut});
  EXPECT_EQ(observer_->Signals("LoginState").at(0).args.at(0).AsInt32(), 2);
  std::shared_lock lock(session::SessionLock());
  EXPECT_TRUE(sess_.Username.empty());
  EXPECT_TRUE(sess_.NexusID.empty());
}

TEST_F(CloudDaemonTest, AccessTokensAndNickname) {
  StartClient();
  StartDaemon();
  EXPECT_EQ(daemon_->GetAccessToken(), "") << "no session";
  SignIn();

  std::string token;
  {
    std::shared_lock lock(session::SessionLock());
    token = sess_.TernCloudToken;
  }
  cloud_.ClearRequests();
  EXPECT_FALSE(daemon_->GetAccessToken().empty());
  auto req = cloud_.RequestsTo("/cloud/api/v0/nexusAccessToken").at(0);
  // The request is signed with the MD5 of the configured key followed directly by the session
  // token, in that order and with nothing between them.
  EXPECT_EQ(req.Param("key"), Md5Hex(cloud_.options().access_token_key + token));
  EXPECT_EQ(req.Cookie("token"), token);
  EXPECT_EQ(req.Header("Referer"), cloud_.CloudURL());

  auto key = CallDaemon("NexusLoginToken");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_FALSE(key->args.at(0).AsString()->empty());
  // The whole body is the answer, whatever the status.
  devcloud::Answer odd;
  odd.status = 500;
  odd.body = R"({"autoLoginKey":"k-500"})";
  cloud_.Script("GET", "/account/api/daemon/registerloginkey", odd);
  key = CallDaemon("NexusLoginToken");
  ASSERT_TRUE(key) << key.error().Text();
  // The answer comes through although the status was 500: for this call the body alone decides.
  EXPECT_EQ(*key->args.at(0).AsString(), "k-500");
  EXPECT_EQ(cloud_.RequestsTo("/account/api/daemon/registerloginkey").back().Param("username"),
            "alice");

  auto info = daemon_->GetUserInfo();
  EXPECT_EQ(info.UserID, 1001);
  EXPECT_EQ(info.HardwareID, "hw-1");

  // Blank in any script: ASCII blanks, full-width (ideographic) spaces,
  // no-break and other Unicode spaces.
  for (const char* blank_name : {"   ", "\u3000\u3000", "\t\u00a0\u2003\n"}) {
    auto blank = CallDaemon("SetNickname", {bus::Value(blank_name)});
    ASSERT_FALSE(blank) << blank_name;
    EXPECT_EQ(blank.error().BusName(), bus::kErrFailed);
    // The refusal comes as the general bus error with a JSON text, and 7501 is the code for an
    // invalid parameter.
    EXPECT_EQ(nlohmann::json::parse(blank.error().Text())["code"], 7501) << blank_name;
  }
  // Shows that blank names are turned away before any request is sent, not by the server.
  EXPECT_TRUE(cloud_.RequestsTo("/account/api/daemon/userinfo").empty());

  auto nick = CallDaemon("SetNickname", {bus::Value("  Ally  ")});
  ASSERT_TRUE(nick) << nick.error().Text();
  // The blanks around the name are cut before it is sent, so server, session and UserData hold the
  // same "Ally".
  EXPECT_EQ(cloud_.RequestsTo("/account/api/daemon/userinfo").back().Json()["nickname"], "Ally");
  EXPECT_EQ(*Property("UserData").AsMap()->at("nickname").AsString(), "Ally");
}

TEST_F(CloudDaemonTest, SwitchMethods) {
  StartClient();
  StartDaemon();
  SignIn();
  observer_->Clear();

  // After a fresh sign-in the main switch is off, and an application's switch cannot be turned on
  // beneath it. The refusal reaches the client as an error, not as a silent no.
  auto off = CallDaemon("SwitcherSet", {bus::Value("/usr/bin/notes"), bus::Value(true)});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().BusName(), "com.orrery.terncloud.Daemon.SwitcherSet");
  EXPECT_EQ(off.error().Text(), kMainSwitchOff);
  EXPECT_EQ(CallDaemon("SwitcherGet", {bus::Value("enabled")})->args.at(0).AsBool(), false);

  // The sync service is not on this bus: the mirror fails and is only logged.
  ASSERT_TRUE(CallDaemon("SwitcherSet", {bus::Value("enabled"), bus::Value(true)}));
  ASSERT_TRUE(CallDaemon("SwitcherSet", {bus::Value("enabled"), bus::Value(true)}));
  ASSERT_TRUE(CallDaemon("SwitcherSet", {bus::Value("/usr/bin/notes"), bus::Value(true)}));
  ASSERT_TRUE(observer_->WaitFor("SwitcherChange", 2));
  // Three calls succeed but two of them change something: "enabled" the first time and then the
  // notes switch. The pause gives a wrong third signal time to arrive before the exact count is
  // checked.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(observer_->Signals("SwitcherChange").size(), 2u) << "a repeated value emits nothing";
  EXPECT_EQ(CallDaemon("SwitcherGet", {bus::Value("/usr/bin/notes")})->args.at(0).AsBool(), true);

  // In the dump the main switch is a plain value at the top, while applications sit under "apps"
  // by executable path with their state in "enable".
  auto dump = nlohmann::json::parse(*CallDaemon("SwitcherDump")->args.at(0).AsString());
  EXPECT_EQ(dump["enabled"], true);
  EXPECT_EQ(dump["apps"]["/usr/bin/notes"]["enable"], true);
}

// The local stack's login-client tool signs the configured account in on
// its own, and cancels for an account devcloud does not know.
TEST_F(CloudDaemonTest, LoginClientToolAutoApproves) {
  StartDaemon();
  for (const char* account : {"nobody", "alice"}) {
    test::Process::Options o;
    o.argv = {
        "/usr/bin/python3", std::string(ORRERY_SOURCE_DIR) + "/tools/login-client/login_client.py",
        "--devcloud",       cloud_.Origin(),
        "--account",        account};
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring_->BusAddress()}};
    test::Process tool(o);
    // Login calls Register on the client at once, so the tool has to own its name before the
    // daemon is asked.
    ASSERT_TRUE(tool.WaitForOutput("ready", 10s)) << tool.Output();
    // Drops the signals of the previous round, so the waits below see what this account caused.
    observer_->Clear();
    ASSERT_TRUE(CallDaemon("Login"));
    if (std::string(account) == "nobody") {
      ASSERT_TRUE(observer_->WaitFor("LoginStatus", 1)) << tool.Output();
      EXPECT_EQ(observer_->Statuses(), std::vector<std::int32_t>{kStatusCancelled});
    } else {
      ASSERT_TRUE(observer_->WaitFor("LoginState", 1)) << tool.Output();
      EXPECT_EQ(*observer_->Signals("LoginState").at(0).args.at(1).AsString(), "nx-alice");
      EXPECT_TRUE(tool.WaitForOutput("OnAuthorized done", 5s)) << tool.Output();
    }
    tool.Signal(SIGTERM);
    tool.Wait(5s);
    // The name is free again for the next run.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          auto r = observer_->conn()->Call(bus::kDBusName, bus::kDBusPath, bus::kDBusInterface,
                                           "NameHasOwner", {bus::Value(kClientName)});
          // A failed call counts as still owned, the reverse of the default in StartClient, so the
          // loop does not go on until the bus confirms that the name is gone.
          return r && !r->args.at(0).AsBool().value_or(true);
        },
        5s));
  }
}

// The LoginState watcher: a sign-out announced while a session exists
// clears it; announced without a session it changes nothing.
TEST_F(CloudDaemonTest, LoginStateWatcher) {
  StartClient();
  StartDaemon(/*loop=*/false);
  // Tests call this themselves, since StartDaemon does not set the watcher up. It has to precede
  // the first EmitLoginState, or that signal goes unheard.
  daemon_->MonitorLogin();
  DrainTaskChannel();

  ASSERT_TRUE(daemon_->EmitLoginState(2));
  // The channel should stay empty, which gives nothing to wait for, so the watcher gets 300 ms to
  // react before the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(DrainTaskChannel().empty()) << "no session: nothing to clear";

  SignIn();
  DrainTaskChannel();
  ASSERT_TRUE(daemon_->Switches().Enable("enabled", true));
  // Stores a time in the switches while the daemon's own value stays behind. The LoginState 1 that
  // follows makes the watcher load the switches again, and LastSyncTm turning 1234 proves that it
  // did.
  ASSERT_TRUE(daemon_->Switches().SetLastSyncTime(1234));
  ASSERT_TRUE(daemon_->EmitLoginState(1));
  EXPECT_TRUE(test::WaitUntil([&] { return daemon_->LastSyncTm() == 1234; }, 5s));

  ASSERT_TRUE(daemon_->EmitLoginState(2));
  std::vector<core::MsgSt> posted;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        // Draining empties the channel, so what each poll takes out is added to posted; a message
        // seen in one round would be gone in the next.
        for (auto& m : DrainTaskChannel()) posted.push_back(m);
        return !posted.empty();
      },
      5s));
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted[0].IType, core::MsgSessionClear);
  // The clear also sets the published sync time back from 1234 to 0, so the next account does not
  // inherit it.
  EXPECT_EQ(daemon_->LastSyncTm(), 0);
}

}  // namespace
}  // namespace orrery::cloud
