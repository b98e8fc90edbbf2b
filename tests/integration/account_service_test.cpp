// The account service's management, binding and unlock methods on a
// private session bus, with devcloud as the servers and, on a private
// system bus, a stand-in for the helper methods whose helper side is built
// elsewhere (NIMOID, EnableDeveloperMode and the DeveloperMode announcement).
//
// Callers by executable: the bus driver names the caller's process and
// /proc/PID/exe its program, which no test root redirects. A call from this
// test binary is a call from a program the service does not admit; an
// admitted caller is a copy of busctl installed at the admitted path for
// the test (never over an existing file), under a lock shared with every
// test that installs such copies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "account/localbind.h"
#include "account/orreryid.h"
#include "account/unlock.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "bus/connection.h"
#include "cloud/cloud_test_util.h"
#include "devcloud.h"
#include "devmode/errcode.h"
#include "hardware/hardware_json.h"
#include "helperclient/helper_client.h"
#include "installed_caller.h"
#include "private_bus.h"
#include "session/session_data.h"
#include "sync/daemon.h"
#include "test_util.h"
#include "unlock_sign.h"

namespace orrery::account {
namespace {

using namespace std::chrono_literals;
using bus::Message;
using bus::Reply;
using bus::Value;
using test::PrivateBus;

constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kForbidden = R"({"code":7503,"msg":"access forbidden","data":null})";
constexpr const char* kParamInvalid = R"({"code":7501,"msg":"param invalid","data":null})";

// The helper methods the account service calls, on the helper's name.
class StandInHelper {
 public:
  explicit StandInHelper(const std::string& address) {
    conn_ = bus::Connection::OpenAddress(address).value();
    slot_ =
        conn_->AddObject(helperclient::kHelperPath, [this](const Message& m) { return Handle(m); })
            .value();
    if (conn_->RequestName(helperclient::kHelperName, 4).value_or(0) != 1)
      throw std::runtime_error("cannot own the helper name");
  }

  void SetDeveloperMode(bool on) { developer_ = on; }
  void SetNIMOID(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    nimoid_ = std::move(id);
  }
  void RefuseEnable(std::string text) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(text);
  }
  std::vector<std::string> Blobs() {
    std::lock_guard lock(mu_);
    return blobs_;
  }
  // PropertiesChanged of DeveloperMode, as the helper announces it.
  void Announce(bool on) {
    ASSERT_TRUE(conn_->Emit(
        helperclient::kHelperPath, bus::kPropertiesInterface, "PropertiesChanged",
        {Value(helperclient::kHelperInterface),
         Value(bus::VariantMap{{"DeveloperMode", Value(on)}}), Value(std::vector<std::string>{})}));
  }

 private:
  Reply Handle(const Message& m) {
    std::lock_guard lock(mu_);
    const std::string err = std::string(helperclient::kHelperInterface) + "." + m.member;
    if (m.member == "IsDeveloperMode") return Reply::Return({Value(developer_.load())});
    if (m.member == "NIMOID") {
      if (!nimoid_) return Reply::Err(kFailed, R"({"code":7500,"msg":"no serial","data":null})");
      return Reply::Return({Value(*nimoid_)});
    }
    if (m.member == "EnableDeveloperMode") {
      blobs_.push_back(*m.args.at(0).AsBytes());
      if (!refusal_.empty()) return Reply::Err(err, refusal_);
      return Reply::Return();
    }
    return Reply::Err(bus::kErrUnknownMethod, "unknown method " + m.member);
  }

  bus::ConnPtr conn_;
  bus::Slot slot_;
  std::atomic<bool> developer_{false};
  std::mutex mu_;
  std::optional<std::string> nimoid_ = "nimo-1";
  std::string refusal_;
  std::vector<std::string> blobs_;
};

// Signals of the account service, and the properties it announced.
class Observer {
 public:
  explicit Observer(const std::string& address) {
    conn_ = bus::Connection::OpenAddress(address).value();
    for (const char* rule :
         {"type='signal',path='/com/orrery/orreryid',interface='com.orrery.orreryid'",
          "type='signal',path='/com/orrery/orreryid',member='PropertiesChanged'"}) {
      slots_.push_back(conn_
                           ->AddMatch(rule,
                                      [this](const Message& m) {
                                        std::lock_guard lock(mu_);
                                        seen_.push_back(m);
                                      })
                           .value());
    }
  }
  std::vector<Message> Signals(const std::string& member) {
    std::lock_guard lock(mu_);
    std::vector<Message> out;
    for (const auto& m : seen_)
      if (m.member == member) out.push_back(m);
    return out;
  }
  // Values announced for one property, in order.
  std::vector<Value> Changes(const std::string& property) {
    std::vector<Value> out;
    for (const auto& m : Signals("PropertiesChanged")) {
      auto map = m.args.at(1).AsMap();
      if (auto it = map->find(property); it != map->end()) out.push_back(it->second);
    }
    return out;
  }
  // (type, text) of the Error signals.
  std::vector<std::pair<std::int32_t, std::string>> Errors() {
    std::vector<std::pair<std::int32_t, std::string>> out;
    for (const auto& m : Signals("Error"))
      out.emplace_back(*m.args.at(0).AsInt32(), *m.args.at(1).AsString());
    return out;
  }
  const bus::ConnPtr& conn() const { return conn_; }

 private:
  bus::ConnPtr conn_;
  std::mutex mu_;
  std::vector<Message> seen_;
  std::vector<bus::Slot> slots_;  // ended first: no delivery into a destroyed seen_
};

// An admitted caller (a copy of busctl at its path) that calls the service.
class InstalledCaller : public test::InstalledCaller {
 public:
  using test::InstalledCaller::InstalledCaller;

  // busctl's answer to one call: its output, or "error: " and its message.
  std::string Call(const std::string& address, const std::string& method, const std::string& sig,
                   std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {
        path(), "--address=" + address, "call", kName, kPath, kInterface, method};
    if (!sig.empty()) argv.push_back(sig);
    for (auto& a : args) argv.push_back(std::move(a));
    auto r = RunProcess(argv, ProcessOptions{.timeout = 60s});
    if (!r) return "run failed: " + r.error().Text();
    if (r->exit_status != 0) {
      std::string msg = r->err;
      if (msg.starts_with("Call failed: ")) msg = msg.substr(13);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      return "error: " + msg;
    }
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// A listener on loopback that takes one HTTP request, keeps its head as sent
// (devcloud's HTTP library drops header lines with an empty value) and
// answers 403.
class OneRequestServer {
 public:
  OneRequestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
      std::lock_guard lock(mu_);
      head_ = head.substr(0, head.find("\r\n\r\n") + 2);
    });
  }
  ~OneRequestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
};

#define INSTALL_CALLER(var, path) \
  InstalledCaller var(path);      \
  if (!var.skip().empty()) GTEST_SKIP() << var.skip()

class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    cloud_.AddAccount(
        {.username = "alice", .password = "alice-pw", .uid = 1001, .nexusid = "nx-alice"});
    cloud_.AddNIMOID("nimo-1");

    session_bus_ = PrivateBus::Start(PrivateBus::Kind::kSession);
    system_bus_ = PrivateBus::Start(PrivateBus::Kind::kSystem);
    session_env_.emplace("DBUS_SESSION_BUS_ADDRESS", session_bus_->Address());
    system_env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", system_bus_->Address());
    // The shared connections of an earlier test end with its buses.
    ASSERT_TRUE(test::WaitUntil([&] { return SharedOn(bus::SessionBus(), *session_bus_); }, 5s));
    ASSERT_TRUE(test::WaitUntil([&] { return SharedOn(bus::SystemBus(), *system_bus_); }, 5s));

    root_.Write("etc/environment", "ORRERYID_OAUTH_URI=" + cloud_.AccountURL() +
                                       "\nOPENAPI_NIMO_API=" + cloud_.OpenApiURL() + "\n");
    env::InitEnv();
    helper_.emplace(system_bus_->Address());
    helperclient::ResetForTesting();
    ASSERT_TRUE(helperclient::Init());
    observer_.emplace(session_bus_->Address());
  }

  void TearDown() override {
    account_.reset();
    observer_.reset();
    helperclient::ResetForTesting();
    SignIn(false);
  }

  static bool SharedOn(const Result<bus::ConnPtr>& c, const PrivateBus& bus) {
    return c && (*c)->Address().find(bus.Dir()) != std::string::npos;
  }

  void StartService() {
    hw_.ID = "machine-1";
    hw_.Hostname = "host-1";
    hw_.Username = "alice-user";
    auto a = OrreryID::NewClient(hw_);
    ASSERT_TRUE(a) << a.error().Text();
    account_ = *a;
    ASSERT_TRUE(account_->Export());
    account_->SetTokenGenerator([this] {
      ++token_asks_;
      std::lock_guard lock(token_mu_);
      return token_;
    });
  }

  // The session record of alice (or none), published as the service does.
  void SignIn(bool in = true) {
    {
      std::unique_lock lock(session::SessionLock());
      auto& s = session::SessionGlobal();
      s.SessionID = in ? cloud_.OpenSession("alice").second : "";
      s.NexusID = in ? "nx-alice" : "";
      s.UID = in ? "1001" : "";
      s.Username = in ? "alice" : "";
    }
    if (account_) account_->NotifyLoginChange();
  }

  void SetToken(std::string token) {
    std::lock_guard lock(token_mu_);
    token_ = std::move(token);
  }

  // A call from this test binary, an admitted caller of none of the
  // restricted methods: the error as "name: text", or the first result.
  std::string Call(const std::string& method, std::vector<Value> args = {}) {
    auto r = observer_->conn()->Call(kName, kPath, kInterface, method, std::move(args));
    if (!r) return r.error().BusName() + ": " + r.error().Text();
    if (r->args.empty()) return "";
    const std::string* text = r->args.at(0).AsString();
    return text ? *text : r->args.at(0).ToString();
  }

  Value Property(const std::string& name) {
    auto r = observer_->conn()->Call(kName, kPath, bus::kPropertiesInterface, "Get",
                                     {Value(kInterface), Value(name)});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r->args.at(0).Inner() : Value();
  }

  devcloud::Server cloud_;
  cloud::testing::SettingsRoot root_;
  std::unique_ptr<PrivateBus> session_bus_, system_bus_;
  std::optional<test::ScopedEnv> session_env_, system_env_;
  std::optional<StandInHelper> helper_;
  std::optional<Observer> observer_;
  hardware::Hardware hw_;
  std::shared_ptr<OrreryID> account_;
  std::mutex token_mu_;
  std::string token_;
  std::atomic<int> token_asks_{0};
};

// Every restricted method refuses this test binary before any server call;
// the binding methods check their arguments even before that.
TEST_F(AccountServiceTest, RestrictedMethodsRefuseOtherProgramsWithoutServerCalls) {
  StartService();
  SignIn();
  cloud_.ClearRequests();
  const std::string forbidden = std::string(kFailed) + ": " + kForbidden;
  const std::string invalid = std::string(kFailed) + ": " + kParamInvalid;
  const std::vector<std::tuple<const char*, std::vector<Value>, std::string>> cases = {
      {"Checkpwd", {Value("alice-pw")}, forbidden},
      {"SetPassword", {Value("pw")}, forbidden},
      {"ResetPassword", {Value("alice-pw"), Value("pw")}, forbidden},
      {"SendCode", {Value("13800000009")}, forbidden},
      {"UpdatePhoneEmail", {Value("13800000009"), Value("1"), Value("t"), Value("")}, forbidden},
      {"UnBindPlatform", {Value("wechat")}, forbidden},
      {"UnBindPlatform", {Value("qq")}, forbidden},  // the caller first, then the platform
      {"DeviceList", {Value(std::int32_t{1}), Value(std::int32_t{10})}, forbidden},
      {"DeviceRemove", {Value("d1")}, forbidden},
      {"BindLocalUUid", {Value("uuid-1"), Value("Alice")}, forbidden},
      {"BindLocalUUid", {Value("uuid-1"), Value("")}, invalid},
      {"BindLocalUUid", {Value(""), Value("Alice")}, invalid},
      {"UnBindLocalUUid", {Value("ubid-1")}, forbidden},
      {"UnBindLocalUUid", {Value("")}, invalid},
      {"LocalBindCheck", {Value("uuid-1")}, forbidden},
      {"LocalBindCheck", {Value("")}, invalid},
      {"FlushUseInfo", {}, forbidden},
  };
  for (const auto& [method, args, want] : cases) {
    EXPECT_EQ(Call(method, args), want) << method;
  }
  EXPECT_TRUE(cloud_.Requests().empty());

  // The open methods answer anyone.
  const std::string meta = Call("MeteInfo");
  EXPECT_TRUE(meta.starts_with(R"({"region":"CN","username":"alice",)")) << meta;
  EXPECT_EQ(Call("GetRSAKey"), cloud_.PublicKeyPem());
}

// LocalBindCheck asks for one quick sync on every call, refused ones
// included, and never waits for room in the queue.
TEST_F(AccountServiceTest, LocalBindCheckQueuesOneQuickSyncWithoutWaiting) {
  StartService();
  SignIn();
  auto queues = std::make_shared<sync::TriggerQueues>();
  account_->SetQuickSync(sync::QuickSyncOn(queues));
  EXPECT_EQ(Call("LocalBindCheck", {Value("")}), std::string(kFailed) + ": " + kParamInvalid);
  ASSERT_TRUE(test::WaitUntil([&] { return queues->Pending(sync::Trigger::kQuick) == 1; }, 5s));
  Call("LocalBindCheck", {Value("uuid-1")});
  ASSERT_TRUE(test::WaitUntil([&] { return queues->Pending(sync::Trigger::kQuick) == 2; }, 5s));

  // A full queue: each call still answers at once and the request is dropped.
  while (queues->Pending(sync::Trigger::kQuick) < sync::kTriggerQueueDepth)
    queues->Put(sync::Trigger::kQuick);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Call("LocalBindCheck", {Value("uuid-1")}), std::string(kFailed) + ": " + kForbidden);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(queues->Pending(sync::Trigger::kQuick), sync::kTriggerQueueDepth);
  // Room again: no request was left waiting for it, and the next call is
  // queued.
  ASSERT_TRUE(queues->Wait(1h));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(queues->Pending(sync::Trigger::kQuick), sync::kTriggerQueueDepth - 1);
  Call("LocalBindCheck", {Value("uuid-1")});
  EXPECT_TRUE(test::WaitUntil(
      [&] { return queues->Pending(sync::Trigger::kQuick) == sync::kTriggerQueueDepth; }, 5s));
}

// Binding from the control center and checking from the lock screen: the
// device identifier and the user travel encrypted, and devcloud finds the
// binding only through the decrypted values.
TEST_F(AccountServiceTest, AdmittedCallersBindCheckAndUnbind) {
  StartService();
  SignIn();
  auto queues = std::make_shared<sync::TriggerQueues>();
  account_->SetQuickSync(sync::QuickSyncOn(queues));
  const std::string address = session_bus_->Address();
  std::string ubid;
  {
    INSTALL_CALLER(center, kControlCenter);
    const std::string bound = center.Call(address, "BindLocalUUid", "ss", {"uuid-1", "Alice"});
    ASSERT_TRUE(bound.starts_with("s \"ubid-")) << bound;
    ubid = bound.substr(3, bound.size() - 4);
    auto req = cloud_.RequestsTo("/account/api/localbind/user/bind").at(0).Json();
    EXPECT_EQ(req["Name"], "Alice");
    EXPECT_EQ(cloud_.Decrypt(req["NIMOID"].get<std::string>()), "nimo-1");
    EXPECT_EQ(cloud_.Decrypt(req["UUID"].get<std::string>()), "uuid-1");
  }
  {
    INSTALL_CALLER(lock_screen, kLockScreen);
    EXPECT_EQ(lock_screen.Call(address, "LocalBindCheck", "s", {"uuid-1"}), "s \"" + ubid + "\"");
    EXPECT_EQ(lock_screen.Call(address, "LocalBindCheck", "s", {"uuid-2"}), "s \"\"");
    // The lock screen is admitted here only.
    EXPECT_EQ(lock_screen.Call(address, "BindLocalUUid", "ss", {"uuid-2", "Bob"}),
              std::string("error: ") + kForbidden);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return queues->Pending(sync::Trigger::kQuick) == 2; }, 5s));
  // Fresh padding every time: the same values never look the same twice.
  auto checks = cloud_.RequestsTo("/account/api/localbind/user/bindcheckuser");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_NE(checks[0].Json()["NIMOID"], checks[1].Json()["NIMOID"]);
  EXPECT_EQ(cloud_.RequestsTo("/account/api/key").size(), 3u);  // one key fetch per call

  INSTALL_CALLER(center, kControlCenter);
  EXPECT_EQ(center.Call(address, "UnBindLocalUUid", "s", {ubid}), "s \"" + ubid + "\"");
  EXPECT_EQ(cloud_.Decrypt(cloud_.RequestsTo("/account/api/localbind/user/unbind")
                               .at(0)
                               .Json()["UBID"]
                               .get<std::string>()),
            ubid);
  EXPECT_EQ(center.Call(address, "UnBindLocalUUid", "s", {ubid}),
            R"(error: {"code":7504,"msg":"record not exist","data":null})");
}

TEST_F(AccountServiceTest, BindingFailuresAsTheirErrors) {
  StartService();
  SignIn();
  // A key the server cannot decrypt with: it refuses the fields.
  devcloud::Server other;
  cloud_.Script("GET", "/account/api/key",
                devcloud::Answer{200, devcloud::OkBody(Base64Encode(other.PublicKeyPem()))});
  auto bound = doBind("uuid-1", "Alice");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().Code(), 7501);
  EXPECT_EQ(bound.error().Msg(), "params format error");

  // A device the server never registered.
  helper_->SetNIMOID("nimo-unknown");
  auto check = doCheckBind("uuid-1");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Code(), 7501);

  // No device identifier from the helper: the network error, no request.
  helper_->SetNIMOID(std::nullopt);
  cloud_.ClearRequests();
  for (auto r : {doBind("uuid-1", "Alice"), doCheckBind("uuid-1")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), 7506);
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(AccountServiceTest, UnlockWithoutAccountFailsAtOnce) {
  StartService();
  EXPECT_EQ(Call("UnlockDevice"), "com.orrery.orreryid.UnlockDevice: 1002: not login");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(cloud_.RequestsTo("/openapi/v1/unlock/v1").empty());
  EXPECT_TRUE(observer_->Errors().empty());
  EXPECT_EQ(token_asks_, 0);
}

TEST_F(AccountServiceTest, UnlockOfAnUnlockedDeviceDoesNothing) {
  helper_->SetDeveloperMode(true);
  StartService();
  SignIn();
  ASSERT_TRUE(test::WaitUntil([&] { return Property("DeviceUnlocked") == Value(true); }, 5s));
  EXPECT_EQ(Call("UnlockDevice"), "");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(cloud_.RequestsTo("/openapi/v1/unlock/v1").empty());
  EXPECT_TRUE(observer_->Errors().empty());
  EXPECT_EQ(token_asks_, 0);
}

// The authorisation goes to the helper byte for byte; the helper's
// announcement, not the task, turns DeviceUnlocked true, once.
TEST_F(AccountServiceTest, UnlockHandsTheAuthorisationToTheHelperAndMirrorsItsState) {
  StartService();
  SignIn();
  SetToken(cloud_.IssueAccessToken("alice"));
  EXPECT_EQ(Call("UnlockDevice"), "");
  ASSERT_TRUE(test::WaitUntil([&] { return helper_->Blobs().size() == 1; }, 10s));
  EXPECT_EQ(helper_->Blobs()[0], devcloud::UnlockAuthorisation("machine-1"));
  auto req = cloud_.RequestsTo("/openapi/v1/unlock/v1").at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Access-Token"), token_);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, hardware::Bytes(hw_));
  EXPECT_EQ(Property("DeviceUnlocked"), Value(false));

  // Announcements until the mirror (started in the background) sees one:
  // one change, however many announcements.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        helper_->Announce(true);
        return Property("DeviceUnlocked") == Value(true);
      },
      5s));
  helper_->Announce(true);
  helper_->Announce(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(observer_->Changes("DeviceUnlocked"), std::vector<Value>{Value(true)});
  helper_->Announce(false);
  ASSERT_TRUE(test::WaitUntil([&] { return Property("DeviceUnlocked") == Value(false); }, 5s));
  EXPECT_TRUE(observer_->Errors().empty());
}

TEST_F(AccountServiceTest, UnlockFailuresAreErrorSignals) {
  StartService();
  SignIn();
  SetToken(cloud_.IssueAccessToken("alice"));
  helper_->RefuseEnable("1006: failed to verify signature");
  EXPECT_EQ(Call("UnlockDevice"), "");
  ASSERT_TRUE(test::WaitUntil([&] { return observer_->Errors().size() == 1; }, 10s));
  EXPECT_EQ(observer_->Errors()[0],
            std::make_pair(1, std::string("1006: failed to verify signature")));
  auto signal = observer_->Signals("Error").at(0);
  EXPECT_EQ(signal.signature, "is");

  // A token the server did not issue: 403, the network error.
  SetToken("nat-forged");
  EXPECT_EQ(Call("UnlockDevice"), "");
  ASSERT_TRUE(test::WaitUntil([&] { return observer_->Errors().size() == 2; }, 10s));
  EXPECT_EQ(observer_->Errors()[1],
            std::make_pair(1, std::string("1004: failed to send network request")));
  EXPECT_EQ(helper_->Blobs().size(), 1u);
}

// A refused unlock logs the server's answer as every call layer does:
// masked and capped, never whole.
TEST_F(AccountServiceTest, ARefusedUnlockLogsItsAnswerMasked) {
  test::TempDir logs;
  log::Options o;
  o.directory = logs.path();
  o.file_name = "unlock.log";
  o.level = log::Level::kDebug;
  o.to_stdout = false;
  log::Configure(o);
  StartService();
  SignIn();
  SetToken(cloud_.IssueAccessToken("alice"));
  cloud_.Script("POST", "/openapi/v1/unlock/v1",
                {.status = 403,
                 .body = R"({"code":403,"msg":"refused here","access_token":"tok-SECRET-77",)"
                         R"("padding":")" +
                         std::string(8000, 'p') + R"("})"});
  EXPECT_EQ(Call("UnlockDevice"), "");
  ASSERT_TRUE(test::WaitUntil([&] { return observer_->Errors().size() == 1; }, 10s));
  ASSERT_TRUE(log::Flush().has_value());
  const std::string text = test::ReadFile(logs.path() + "/unlock.log");
  log::Options quiet;
  quiet.directory = logs.path();
  quiet.file_name = "after.log";
  log::Configure(quiet);
  EXPECT_NE(text.find("refused here"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-SECRET-77"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(5000, 'p')), std::string::npos);  // capped
}

// No token yet: about ten seconds of asking, then the request goes out with
// an empty Access-Token and the server's refusal ends it. Calls made in the
// meantime start no second task.
TEST_F(AccountServiceTest, UnlockWaitsForATokenThenSendsAnEmptyOne) {
  OneRequestServer server;
  root_.Write("etc/environment", "ORRERYID_OAUTH_URI=" + cloud_.AccountURL() +
                                     "\nOPENAPI_NIMO_API=" + server.URL() + "/openapi/v1\n");
  env::InitEnv();
  StartService();
  SignIn();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("UnlockDevice"), "");
  ASSERT_TRUE(test::WaitUntil([&] { return observer_->Errors().size() == 1; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(observer_->Errors()[0],
            std::make_pair(1, std::string("1004: failed to send network request")));
  const std::string head = server.Head();
  EXPECT_TRUE(head.starts_with("POST /openapi/v1/unlock/v1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nAccess-Token:\r\n"), std::string::npos) << head;
  EXPECT_EQ(token_asks_, kTokenTries + 1);
  EXPECT_TRUE(helper_->Blobs().empty());
}

TEST_F(AccountServiceTest, PrivacyCallsGiveTheHelpersErrors) {
  StartService();
  // The stand-in does not serve the privacy methods: their bus error comes
  // back under the account service's method names.
  EXPECT_EQ(Call("HasConfirmPrivacy", {Value("k")}),
            "com.orrery.orreryid.HasConfirmPrivacy: unknown method HasConfirmPrivacy");
  EXPECT_EQ(Call("ConfirmPrivacy", {Value("k")}),
            "com.orrery.orreryid.ConfirmPrivacy: unknown method ConfirmPrivacy");
  helper_.reset();  // no helper on the bus
  EXPECT_TRUE(Call("HasConfirmPrivacy", {Value("k")})
                  .starts_with("com.orrery.orreryid.HasConfirmPrivacy: "));
}

}  // namespace
}  // namespace orrery::account
