// The helper's guarded methods against real peers: polkit played by the
// dbusmock polkitd template (or an ad-hoc mock for the dismissed dialog),
// the account server by devcloud, and callers identified by executable:
// copies of busctl installed at the allowed paths for the test's duration.
// Tests that install callers must not overlap with other test runs that
// install the same paths: run them under the build lock.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "callers/caller.h"
#include "callers/caller_limit.h"
#include "devcloud.h"
#include "hardware/identity.h"
#include "helper_fixture_test.h"
#include "helper_routes.h"
#include "installed_caller.h"
#include "runtime/workers.h"
#include "signinfo_encode.h"
#include "unlock_sign.h"

namespace orrery::helper {
namespace {

using namespace std::chrono_literals;
using namespace helpertest;
namespace fs = std::filesystem;

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitIface = "org.freedesktop.PolicyKit1.Authority";
// The mock takes its control calls on this interface at the same bus name and path as the
// authority it plays, so Mock() differs from a real polkit call only in the interface.
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";
constexpr const char* kAction = "com.orrery.daemon.accounts.user-administration";

using test::InstalledCaller;

// Adds the account server and a mock polkit to the machine and bus of the base fixture. Polkit and
// the helper are started by each test, not in SetUp, because some tests need polkit absent,
// hanging or started late, or the helper run with its own environment.
class HelperSecurity : public HelperOnSystemBus {
 protected:
  void SetUp() override {
    // The base goes first: it creates the fixture tree and the bus that the lines below and the
    // tests build on.
    HelperOnSystemBus::SetUp();
    ASSERT_TRUE(cloud_.Start());
    Put("/usr/share/ca-certificates/orrery/certs/orrery.crt", devcloud::DevModeFixture("ca.crt"));
  }

  std::unique_ptr<test::Process> ServeWithCloud(std::map<std::string, std::string> env = {}) {
    // emplace does not replace an existing key, so a test that passes its own ORRERYID_OAUTH_URI
    // keeps it.
    env.emplace("ORRERYID_OAUTH_URI", cloud_.AccountURL());
    return Serve(std::move(env));
  }

  // The polkitd template, or (template empty) an ad-hoc authority.
  std::unique_ptr<test::Process> StartPolkit(bool use_template = true) {
    test::Process::Options o;
    o.argv = {"/usr/bin/python3", "-m", "dbusmock", "--system"};
    if (use_template) {
      o.argv.insert(o.argv.end(), {"--template", "polkitd"});
    } else {
      // Without a template the mock owns the name and the object but has no CheckAuthorization
      // until a test adds one with AddMethod.
      o.argv.insert(o.argv.end(), {kPolkitName, kPolkitPath, kPolkitIface});
    }
    // --system makes dbusmock use the system bus, and this variable points that at the private bus
    // instead of the machine's own.
    o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->Address()}};
    auto p = std::make_unique<test::Process>(std::move(o));
    auto owned = [&] {
      // The bus daemon answers this itself, so polling works before the mock has connected.
      auto r = root_conn_->Call(bus::kDBusName, bus::kDBusPath, bus::kDBusInterface, "NameHasOwner",
                                {bus::Value(kPolkitName)});
      return r && r->args[0].AsBool().value_or(false);
    };
    // The wait also ends when the process dies, so a failed start is reported at once with its
    // output and not after 30 seconds. The second owned() tells the two endings apart.
    EXPECT_TRUE(test::WaitUntil([&] { return owned() || !p->Running(); }, 30s) && owned())
        << p->Output();
    return p;
  }

  Result<bus::Message> Mock(const std::string& member, std::vector<bus::Value> args = {}) {
    return root_conn_->Call(kPolkitName, kPolkitPath, kMockIface, member, std::move(args));
  }

  // The CheckAuthorization calls polkit received: their argument lists.
  std::vector<std::vector<bus::Value>> PolkitCalls() {
    // The mock's log is cumulative and reading it does not empty it. Tests therefore compare
    // sizes, as with asked further down, to show that a call did not reach polkit.
    std::vector<std::vector<bus::Value>> out;
    auto r = Mock("GetMethodCalls", {bus::Value("CheckAuthorization")});
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return out;
    for (const auto& call : *r->args[0].Items()) {
      // Each logged call is a struct of a timestamp and a list of variants: index 1 picks the list
      // and Inner() unwraps each argument, so callers can compare plain values.
      std::vector<bus::Value> args;
      for (const auto& v : *(*call.Items())[1].Items()) args.push_back(*v.Inner());
      out.push_back(std::move(args));
    }
    return out;
  }

  // The authorisation travels as a byte array because it may hold bytes, such as 0xff, that are
  // not valid UTF-8 and so could not go in a D-Bus string.
  Result<bus::Message> Enable(const bus::ConnPtr& c, const std::string& sig) {
    return c->Call(kName, kPath, kIface, "EnableDeveloperMode", {bus::Value::Bytes(sig)});
  }

  // Runs the hardware code in the test process rather than asking the helper, which gives the
  // tests an expected value that does not come from a helper reply.
  std::string MachineID() {
    auto hw = hardware::GetHardware();
    EXPECT_TRUE(hw);
    return hw ? hw->ID : "";
  }

  std::string StateFile(const char* name) {
    return root() + "/var/lib/orrery/developer-mode/" + name;
  }

  // busctl (or its copy at exe) calling a helper method; its output.
  std::string Busctl(const std::string& exe, const std::string& method, const std::string& sig,
                     std::vector<std::string> args) {
    // The call is made by a separate process because the helper judges these callers by their
    // executable: the peer on the bus must be exe, not the test program. Only the end of the
    // process is checked here, since a refused call is a normal outcome that tests compare by its
    // text.
    test::Process::Options o;
    o.argv = {exe, "--address=" + bus_->Address(), "call", kName, kPath, kIface, method, sig};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    test::Process p(std::move(o));
    EXPECT_TRUE(p.Wait(30s).has_value());
    // busctl prints a reply as its type and value, such as "i 60", and ends with a newline.
    // Stripping that lets tests compare the whole text.
    std::string out = p.Output();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The helpers are locals of the test bodies, so the server outlives them.
  devcloud::Server cloud_;
};

// The line busctl prints for a coded error. CodedFailure(7503, "access forbidden") gives Call
// failed: {"code":7503,"msg":"access forbidden","data":null}. msg is inserted without escaping, so
// it must not contain quotes or backslashes.
std::string CodedFailure(int code, const std::string& msg) {
  return "Call failed: {\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg +
         "\",\"data\":null}";
}

TEST_F(HelperSecurity, DeveloperModeNeedsPolkitAndASignatureForThisMachine) {
  // The accepted call at the end must leave both state files immutable, which not every file
  // system or container permits.
  if (auto why = ImmutableUnsupported(root() + "/var/lib/orrery"); !why.empty())
    GTEST_SKIP() << why;
  auto polkit = StartPolkit();
  auto helper = ServeWithCloud();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  Events events;
  auto match = nobody->AddMatch(
      "type='signal',sender='com.orrery.sync.Helper',interface='org.freedesktop.DBus.Properties',"
      "member='PropertiesChanged'",
      [&](const bus::Message& m) { events.Add(m.args[1].ToString()); });
  ASSERT_TRUE(match);
  const std::string id = MachineID();
  const std::string good = devcloud::UnlockAuthorisation(id);
  ASSERT_FALSE(good.empty());

  // The ASSERT in here leaves only the lambda, so after a wrongly accepted signature the test
  // still goes on to the next case.
  auto expect_code = [&](const std::string& sig, const char* want) {
    auto r = Enable(nobody, sig);
    ASSERT_FALSE(r) << "accepted";
    EXPECT_EQ(r.error().BusName(), "com.orrery.sync.Helper.EnableDeveloperMode");
    EXPECT_EQ(r.error().Text(), want);
  };

  // The argument is checked before polkit is asked.
  expect_code("", "1001: invalid arguments");
  EXPECT_TRUE(PolkitCalls().empty());

  // Polkit refuses: the call form it saw.
  expect_code(good, "1008: no permission");
  auto calls = PolkitCalls();
  // Exactly one: the empty argument before it left no entry.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 5u);
  // The subject is the caller's unique bus name, so polkit judges the unprivileged connection and
  // not the root helper that passes the question on.
  EXPECT_EQ(calls[0][0],
            bus::Value::Struct(
                {bus::Value("system-bus-name"),
                 bus::Value(bus::VariantMap{{"name", bus::Value(nobody->UniqueName())}})}));
  EXPECT_EQ(calls[0][1], bus::Value(kAction));
  EXPECT_EQ(calls[0][2], bus::Value::Dict("s", "s", {}));
  // Flag 1 allows polkit to ask the user through an authentication agent. The empty string after
  // it is the cancellation id.
  EXPECT_EQ(calls[0][3], bus::Value(std::uint32_t{1}));
  EXPECT_EQ(calls[0][4], bus::Value(""));

  // Authorised, but the authorisation does not hold for this machine.
  ASSERT_TRUE(Mock("SetAllowed", {bus::Value(std::vector<std::string>{kAction})}));
  namespace enc = devcloud::signinfo;
  const std::string key = devcloud::DevModeFixture("signer.key");
  // Polkit now allows the action, so each of these gets as far as the signature check. The
  // certificate cases sign id + id with the same key and vary only the certificate, while "the
  // identifier once" keeps signer.crt and varies only the text.
  const std::pair<const char*, std::string> refused[] = {
      {"another machine", devcloud::UnlockAuthorisation(std::string(64, '0'))},
      {"the identifier once", enc::Sign(id, key, devcloud::DevModeFixture("signer.crt"))},
      {"a SHA-1 signer", enc::Sign(id + id, key, devcloud::DevModeFixture("signer-sha1.crt"))},
      {"an issuer without the CA flag",
       enc::Sign(id + id, key, devcloud::DevModeFixture("noca-signer.crt"))},
      {"a truncated blob", good.substr(0, good.size() / 2)},
      {"bytes that are no authorisation", "\xff\xff\xff\xff"},
  };
  for (const auto& [what, sig] : refused) {
    SCOPED_TRACE(what);
    expect_code(sig, "1006: failed to verify signature");
  }
  // Malformed blobs must cost the caller an error and not the helper its process.
  EXPECT_TRUE(helper->Running());
  EXPECT_EQ(test::ReadFile(StateFile("signature")), "");
  EXPECT_TRUE(events.Take().empty());

  // Accepted: both files, immutable; the property announced once.
  auto ok = Enable(nobody, good);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(test::ReadFile(StateFile("signature")), good);
  EXPECT_EQ(test::ReadFile(StateFile("enabled")), "1");
  EXPECT_TRUE(Immutable(StateFile("signature")));
  EXPECT_TRUE(Immutable(StateFile("enabled")));
  // Take() empties the recorder, so collect moves what it finds into seen. The signal and the
  // method reply may be handled in either order, hence the wait, and seen keeps the full list for
  // the count at the end.
  std::vector<std::string> seen;
  auto collect = [&] {
    for (auto& e : events.Take()) seen.push_back(std::move(e));
    return !seen.empty();
  };
  EXPECT_TRUE(test::WaitUntil(collect, 5s));
  auto is = Call(nobody, kIface, "IsDeveloperMode");
  ASSERT_TRUE(is);
  EXPECT_EQ(is->args[0], bus::Value(true));

  // Already on: nothing is asked or written, even for an empty argument.
  const auto asked = PolkitCalls().size();
  // The same empty argument gave 1001 while the mode was off, so the helper looks at the current
  // state before it looks at the argument.
  EXPECT_TRUE(Enable(nobody, ""));
  EXPECT_EQ(PolkitCalls().size(), asked);
  // A signal that should not come cannot be waited for. The pause gives a second announcement time
  // to arrive, and the comparison then demands exactly one entry.
  std::this_thread::sleep_for(200ms);
  collect();
  EXPECT_EQ(seen, std::vector<std::string>{"map[DeveloperMode:true]"});
}

// The helper runs as root, so permission bits would not stop it from writing. A non-empty
// directory at the file's path does, even for root.
TEST_F(HelperSecurity, ASaveThatFailsIsReportedAndLeavesThePropertyOff) {
  // A directory where the signature file belongs: it cannot be replaced.
  Dir("/var/lib/orrery/developer-mode/signature/x");
  auto polkit = StartPolkit();
  auto helper = ServeWithCloud();
  ASSERT_TRUE(Mock("SetAllowed", {bus::Value(std::vector<std::string>{kAction})}));
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  // Polkit allows the action and the authorisation is good, which leaves the save as the step that
  // fails.
  auto r = Enable(nobody, devcloud::UnlockAuthorisation(MachineID()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "1007: failed to save file");
  // Comparing the whole map shows both that the value stayed false and that the interface has no
  // other property.
  auto all = Call(nobody, bus::kPropertiesInterface, "GetAll", {bus::Value(kIface)});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->args[0].AsMap(), (bus::VariantMap{{"DeveloperMode", bus::Value(false)}}));
}

TEST_F(HelperSecurity, AStoredAuthorisationWithoutTheEnabledFileIsOnAndSaysSo) {
  // The signature is stored, the enabled file cannot be: the authorisation
  // alone turns developer mode on, so the call must not report a failure.
  Dir("/var/lib/orrery/developer-mode/enabled/x");
  auto polkit = StartPolkit();
  auto helper = ServeWithCloud();
  ASSERT_TRUE(Mock("SetAllowed", {bus::Value(std::vector<std::string>{kAction})}));
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  const std::string good = devcloud::UnlockAuthorisation(MachineID());
  auto r = Enable(nobody, good);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(test::ReadFile(StateFile("signature")), good);
  // The method and the property are read separately and must agree, although the enabled file was
  // never written.
  auto is = Call(nobody, kIface, "IsDeveloperMode");
  ASSERT_TRUE(is);
  EXPECT_EQ(is->args[0], bus::Value(true));
  auto all = Call(nobody, bus::kPropertiesInterface, "GetAll", {bus::Value(kIface)});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->args[0].AsMap(), (bus::VariantMap{{"DeveloperMode", bus::Value(true)}}));
}

TEST_F(HelperSecurity, ADismissedDialogAndAMissingAuthorityRefuse) {
  // The helper starts before there is a polkit and is not restarted when one appears, so the
  // second call shows that the authority is looked up for each call and not once at start.
  auto helper = ServeWithCloud();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  const std::string good = devcloud::UnlockAuthorisation(MachineID());
  const std::string log =
      root() + "/var/log/orrery-orreryid-daemon/helper-orrery-sync-helper_6.0.log";

  // No polkit on the bus at all.
  auto r = Enable(nobody, good);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "1008: no permission");

  auto polkit = StartPolkit(false);
  // AddMethod takes the interface, the method name, the input and output signatures and the Python
  // code that sets the reply. The reply here says not authorised, no challenge, and carries the
  // detail that marks a dismissed dialog.
  ASSERT_TRUE(Mock(
      "AddMethod",
      {bus::Value(kPolkitIface), bus::Value("CheckAuthorization"), bus::Value("(sa{sv})sa{ss}us"),
       bus::Value("(bba{ss})"), bus::Value("ret = (False, False, {'polkit.dismissed': 'true'})")}));
  r = Enable(nobody, good);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "1008: no permission");
  // Dismissed: an empty reason, and no "authentication failed".
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        // The newline is part of the search text: it matches only when nothing follows err=.
        return test::ReadFile(log).find("utils.UserAdminCheck fail err=\n") != std::string::npos;
      },
      10s))
      << test::ReadFile(log);
  EXPECT_EQ(test::ReadFile(log).find("Policykit authentication failed"), std::string::npos);
}

TEST_F(HelperSecurity, TheHelperStaysWhileACallerWaitsForPolkit) {
  auto polkit = StartPolkit();
  ASSERT_TRUE(Mock("SimulateHang", {bus::Value(true)}));
  // With a limit of one second, a helper that counted a pending polkit check as idle time would be
  // gone well before the four-second sleep ends.
  auto helper = ServeWithCloud({{"ORRERY_IDLE_LIMIT_SECONDS", "1"}});
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  std::promise<Result<bus::Message>> done;
  // Sent asynchronously so that the test can act while the call hangs. The argument need only be
  // non-empty: it passes the first check, and polkit refuses before the signature is looked at.
  // The one-minute timeout outlasts the planned hang.
  nobody->CallAsync(
      kName, kPath, kIface, "EnableDeveloperMode", {bus::Value::Bytes(std::string("sig"))},
      [&](Result<bus::Message> r) { done.set_value(std::move(r)); }, std::chrono::minutes(1));
  // The sleep below proves nothing unless the call has already reached polkit.
  ASSERT_TRUE(
      test::WaitUntil([&] { return Mock("HaveHangingCalls")->args[0] == bus::Value(true); }, 10s));
  std::this_thread::sleep_for(4s);  // four idle periods
  EXPECT_TRUE(helper->Running());
  // The action was never allowed with SetAllowed, so the released check comes back as a refusal.
  ASSERT_TRUE(Mock("ReleaseHangingCalls"));
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "1008: no permission");
  // Idle again: it ends.
  EXPECT_EQ(helper->Wait(30s), 0);
}

// Users waiting on polkit hold no worker, and each has a bound on its calls:
// with more checks waiting than the helper has workers, everyone else is
// still served, and a user past the bound is refused at once.
TEST_F(HelperSecurity, UsersWaitingOnPolkitNeitherBlockOthersNorPassTheirBound) {
  auto polkit = StartPolkit();
  ASSERT_TRUE(Mock("SimulateHang", {bus::Value(true)}));
  auto helper = ServeWithCloud();
  // Rounding down and adding one makes users times the bound exceed the number of workers. With 16
  // workers and a bound of 5, for example, 16 / 5 + 1 = 4 users keep 20 checks waiting.
  const int users = static_cast<int>(runtime::kMaxWorkers) / callers::kMaxCallsPerUser + 1;
  // Two calls past the bound for each user, which is where users * 2 below comes from. With 4
  // users and a bound of 5, 28 calls split into 20 that wait and 8 that are refused.
  const int per_user = callers::kMaxCallsPerUser + 2;
  std::mutex mu;
  // Kept in order of arrival. The refused calls answer while the others still hang, so they fill
  // the first users * 2 places, and the loop after the release relies on this.
  std::vector<Result<bus::Message>> answers;
  std::vector<bus::ConnPtr> clients;
  // The bound is counted per user, so each connection needs a uid of its own. None of them is
  // root, which leaves root_conn_ with its full allowance for the quick calls.
  for (int u = 0; u < users; ++u) {
    // Accounts of every Debian system (daemon, bin, sys, ...): the bus
    // admits only users that exist.
    clients.push_back(ConnectAs(static_cast<uid_t>(1 + u)));
    ASSERT_TRUE(clients.back());
    for (int i = 0; i < per_user; ++i) {
      // The callback runs outside the test's own flow, hence the lock. The long timeout keeps a
      // waiting call from ending by itself and being counted as an answer.
      clients.back()->CallAsync(
          kName, kPath, kIface, "EnableDeveloperMode", {bus::Value::Bytes(std::string("sig"))},
          [&](Result<bus::Message> r) {
            std::lock_guard lock(mu);
            answers.push_back(std::move(r));
          },
          std::chrono::minutes(2));
    }
  }
  auto answered = [&] {
    std::lock_guard lock(mu);
    return answers.size();
  };
  // The calls past each user's bound are refused at once; the others wait.
  const int waiting = users * callers::kMaxCallsPerUser;
  // Reaching the exact number shows that all the checks are pending at polkit together, although
  // there are fewer workers than checks.
  ASSERT_TRUE(test::WaitUntil([&] { return PolkitCalls().size() == std::size_t(waiting); }, 60s));
  ASSERT_TRUE(test::WaitUntil([&] { return answered() == std::size_t(users * 2); }, 10s));
  {
    std::lock_guard lock(mu);
    for (const auto& r : answers) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().BusName(), bus::kErrLimitsExceeded);
    }
  }

  // Another user is served meanwhile: hardware, identifier, local bind.
  auto quick = [&](const std::string& member, std::vector<bus::Value> args = {}) {
    // The ten-second limit is the real test: if a waiting check held a worker, none would be free
    // and these calls would time out.
    return root_conn_->Call(kName, kPath, kIface, member, std::move(args), 10s);
  };
  auto hw = quick("GetHardware");
  EXPECT_TRUE(hw) << hw.error().Text();
  auto id = quick("NIMOID");
  ASSERT_TRUE(id) << id.error().Text();
  auto bind = quick("LocalBindCheck", {id->args[0], bus::Value("uuid-1")});
  // This refusal counts as being served: the test program is not an allowed caller of
  // LocalBindCheck, and the helper had to run the method to say so.
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().Text(), R"({"code":7503,"msg":"access forbidden","data":null})");
  // A user at its bound has even its quick calls refused, until polkit answers.
  auto refused = Call(clients[0], kIface, "GetHardware");
  // The bound covers a user's calls to every method, not only those that ask polkit.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().BusName(), bus::kErrLimitsExceeded);

  ASSERT_TRUE(Mock("ReleaseHangingCalls"));
  ASSERT_TRUE(test::WaitUntil([&] { return answered() == std::size_t(users * per_user); }, 60s));
  {
    std::lock_guard lock(mu);
    // Starts after the refusals already checked, so these are the calls that waited, now answered
    // by polkit's refusal and not by the bound.
    for (std::size_t i = users * 2; i < answers.size(); ++i) {
      ASSERT_FALSE(answers[i]);
      EXPECT_EQ(answers[i].error().Text(), "1008: no permission");
    }
  }
  // Each answered call gives its place back, so users that were at their bound are served again.
  for (const auto& c : clients) {
    auto r = Call(c, kIface, "GetHardware");
    EXPECT_TRUE(r) << r.error().Text();
  }
}

TEST_F(HelperSecurity, NIMOIDRegistersOnceAndIsAnsweredFromItsFile) {
  auto helper = ServeWithCloud();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  const std::string id = MachineID();
  const std::string file = root() + "/etc/orrery-orreryid-daemon/nimoid";
  const std::string path = "/account/api/localbind/nimoid";
  auto nimoid = [&] { return Call(nobody, kIface, "NIMOID"); };

  auto r = nimoid();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->args[0], bus::Value(devcloud::NIMOIDFor(id)));
  EXPECT_EQ(test::ReadFile(file), devcloud::NIMOIDFor(id));
  // The file is readable by its owner alone, so other users get the identifier through the helper.
  // The directory itself stays open to them.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(fs::path(file).parent_path()).permissions() & fs::perms::all,
            fs::perms(0755));

  // What the server received: the 86-byte text, the serial, the host name.
  auto requests = cloud_.RequestsTo(path);
  ASSERT_EQ(requests.size(), 1u);
  auto body = requests[0].Json();
  const std::string plain =
      devcloud::DecryptField(cloud_.PrivateKeyPem(), body["MachineID"].get<std::string>());
  // A head of 22 bytes and the 64 characters of the identifier: 22 + 64 = 86.
  ASSERT_EQ(plain.size(), 86u);
  EXPECT_EQ(plain.substr(22), id);
  std::uint32_t secs = 0;
  // Bytes 17 to 20 hold a big-endian number. Bytes 0, 0, 1, 2 would give 1 * 256 + 2 = 258. The
  // cast to unsigned char keeps bytes above 127 from being sign-extended into the result.
  for (int i = 17; i < 21; ++i) secs = (secs << 8) | static_cast<unsigned char>(plain[i]);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The stamp counts seconds from Unix time 1609430400, not from 1970. The minute of tolerance
  // covers the time between the call and this check.
  EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(now - 1609430400), 60);
  // The fixture file ends with a newline, which must not reach the server.
  EXPECT_EQ(body["SerialNumber"], "PF2ABCDE");
  struct utsname u {};
  ::uname(&u);
  // The name comes from the kernel through uname, not from the fixture's /etc/hostname, which says
  // fixture-host.
  EXPECT_EQ(body["Name"], u.nodename);

  // From the file on, byte for byte, without the server.
  ASSERT_TRUE(nimoid());
  // The trailing newline would show any trimming, and the changed text would show a value cached
  // in the helper: the file is read again for each call.
  Put("/etc/orrery-orreryid-daemon/nimoid", "written-by-hand\n");
  EXPECT_EQ(nimoid()->args[0], bus::Value("written-by-hand\n"));
  EXPECT_EQ(cloud_.RequestsTo(path).size(), 1u);

  // An empty file counts as not registered.
  Put("/etc/orrery-orreryid-daemon/nimoid", "");
  EXPECT_EQ(nimoid()->args[0], bus::Value(devcloud::NIMOIDFor(id)));
  EXPECT_EQ(cloud_.RequestsTo(path).size(), 2u);

  // Answers: the key in any case; none at all is an error and stores nothing.
  struct Case {
    // data is the payload of the server's answer. An empty want means that the call must fail and
    // leave no file.
    std::string data;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"nimoid":"lower-1"})", "lower-1"},
      {R"({"Other":1})", std::nullopt},
      {R"({"NIMOID":""})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A stored identifier would be returned without a request, so the scripted answer would never
    // be used.
    fs::remove(file);
    cloud_.Script("POST", path, {.body = devcloud::OkBody(nlohmann::json::parse(c.data))});
    auto got = nimoid();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->args[0], bus::Value(*c.want));
      EXPECT_EQ(test::ReadFile(file), *c.want);
    } else {
      EXPECT_FALSE(got);
      EXPECT_FALSE(fs::exists(file));
    }
  }

  // No serial number: no request.
  fs::remove(file);
  // A lone newline counts as an empty serial number. The helper is still running, so this also
  // shows that the value is read afresh.
  Put("/sys/class/dmi/id/product_serial", "\n");
  const auto before = cloud_.RequestsTo(path).size();
  EXPECT_FALSE(nimoid());
  EXPECT_EQ(cloud_.RequestsTo(path).size(), before);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(HelperSecurity, NIMOIDWithTheServerUnreachableFailsWithTheNetworkError) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // quickly instead of timing out.
  auto helper = Serve({{"ORRERYID_OAUTH_URI", "http://127.0.0.1:1/account"}});
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  auto r = Call(nobody, kIface, "NIMOID");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().BusName(), bus::kErrFailed);
  // Only the code is matched, because the rest of the message may depend on the network error.
  EXPECT_NE(r.error().Text().find("\"code\":7506"), std::string::npos) << r.error().Text();
  // Nothing is stored on failure, so a later call can register.
  EXPECT_FALSE(fs::exists(root() + "/etc/orrery-orreryid-daemon/nimoid"));
}

TEST_F(HelperSecurity, LocalBindAndPasswordResetServeOnlyTheirPrograms) {
  InstalledCaller control_center("/usr/bin/lux-control-center");
  InstalledCaller dialog(std::string(callers::kResetPasswordDialog));
  test::TempDir elsewhere;
  const std::string busctl_elsewhere = elsewhere.path() + "/lux-lock";
  // The target has the file name of the allowed program too, so a check of the base name alone
  // would let it through.
  fs::copy_file("/usr/bin/busctl", busctl_elsewhere);
  // For a program started through a symlink, /proc/PID/exe names the target, here the copy in the
  // temporary directory. This caller is refused although it is started from /usr/bin/lux-lock.
  InstalledCaller linked("/usr/bin/lux-lock", busctl_elsewhere);
  for (const auto* c : {&control_center, &dialog, &linked}) {
    if (!c->skip().empty()) GTEST_SKIP() << c->skip();
  }
  auto helper = ServeWithCloud();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  auto registered = Call(nobody, kIface, "NIMOID");
  ASSERT_TRUE(registered) << registered.error().Text();
  const std::string nimoid = *registered->args[0].AsString();
  // Registration made requests of its own. Clearing them lets the checks below count from zero.
  cloud_.ClearRequests();

  // Arguments before the caller, the caller before the server.
  auto r = Call(nobody, kIface, "LocalBindCheck", {bus::Value(nimoid), bus::Value("")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"({"code":7501,"msg":"param invalid","data":null})");
  r = Call(nobody, kIface, "LocalBindCheck", {bus::Value(nimoid), bus::Value("uuid-1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"({"code":7503,"msg":"access forbidden","data":null})");
  EXPECT_EQ(Busctl(linked.path(), "LocalBindCheck", "ss", {nimoid, "uuid-1"}),
            CodedFailure(7503, "access forbidden"));
  // This program may call LocalBindCheck, as shown below, but not the password-reset methods: each
  // group has its own list of callers.
  EXPECT_EQ(Busctl(control_center.path(), "SendResetCaptcha", "ss", {"ubid", "demo"}),
            CodedFailure(7503, "access forbidden"));
  EXPECT_TRUE(cloud_.Requests().empty());

  // The control center's local-bind check: every field encrypted, the
  // query value URL-encoded.
  EXPECT_EQ(Busctl(control_center.path(), "LocalBindCheck", "ss", {nimoid, "uuid-1"}),
            "s \"" + devcloud::LocalBindUBID(nimoid, "uuid-1") + "\"");
  auto checks = cloud_.RequestsTo("/account/api/localbind/nimoid");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].method, "GET");
  // The two %3D are the = padding of base64. The pattern must match the whole query, so a raw +, /
  // or =, or a second parameter, would fail it.
  EXPECT_TRUE(std::regex_match(checks[0].query, std::regex("NIMOID=[A-Za-z0-9%]+%3D%3D")))
      << checks[0].query;
  EXPECT_EQ(cloud_.RequestsTo("/account/api/key").size(), 2u);  // one per call

  // A device identifier the server does not know: no bind check.
  cloud_.ClearRequests();
  EXPECT_EQ(Busctl(control_center.path(), "LocalBindCheck", "ss", {"nimo-unknown", "uuid-1"}),
            CodedFailure(7501, "nimoid error"));
  EXPECT_TRUE(cloud_.RequestsTo("/account/api/localbind/user/bindcheck").empty());

  // The password-reset dialog.
  const std::string ubid = devcloud::LocalBindUBID(nimoid, "uuid-1");
  EXPECT_EQ(Busctl(dialog.path(), "SendResetCaptcha", "ss", {ubid, "demo"}), "i 60");
  // A wrong code is an ordinary answer, false, while an empty user name in the last call is an
  // error.
  EXPECT_EQ(Busctl(dialog.path(), "VerifyResetCaptcha", "sss", {ubid, "demo", "000000"}),
            "b false");
  EXPECT_EQ(Busctl(dialog.path(), "VerifyResetCaptcha", "sss",
                   {ubid, "demo", devcloud::kResetCaptchaCode}),
            "b true");
  EXPECT_EQ(Busctl(dialog.path(), "VerifyResetCaptcha", "sss", {ubid, "", "1"}),
            CodedFailure(7501, "param invalid"));

  // The allowed program, but in a mount namespace of its own: the path
  // there may name any file.
  test::Process::Options o;
  // The executable path and the arguments are those of the call that succeeded above, so the
  // separate mount namespace is the only ground left for the refusal. unshare replaces itself with
  // the program, which makes the copy of busctl the peer on the bus.
  o.argv = {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "--",
            control_center.path(),
            "--address=" + bus_->Address(),
            "call",
            kName,
            kPath,
            kIface,
            "LocalBindCheck",
            "ss",
            nimoid,
            "uuid-1"};
  test::Process unshared(std::move(o));
  ASSERT_TRUE(unshared.Wait(30s).has_value());
  std::string out = unshared.Output();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(out, CodedFailure(7503, "access forbidden"));
}

TEST_F(HelperSecurity, ACallerThatCannotBeLookedUpIsAnErrorNotARefusal) {
  // A unique name in the right form that no connection on this short-lived bus has been given.
  auto r = callers::CallerExecutable(root_conn_, ":1.424242");
  ASSERT_FALSE(r);
  auto check = callers::CheckCaller(root_conn_, ":1.424242", callers::kLocalBindCallers);
  ASSERT_FALSE(check);
  // A coded error would look like the 7503 refusal. An uncoded one tells the method that the
  // lookup failed, not that the caller is forbidden.
  EXPECT_FALSE(check.error().IsCoded());
  // The test itself runs as its own program.
  EXPECT_EQ(callers::CallerExecutable(root_conn_, root_conn_->UniqueName()).value(),
            fs::read_symlink("/proc/self/exe").string());
}

TEST_F(HelperSecurity, PrivacyConfirmationsOverTheBus) {
  auto helper = ServeWithCloud();
  auto nobody = ConnectAsNobody();
  ASSERT_TRUE(nobody);
  auto has = Call(nobody, kIface, "HasConfirmPrivacy", {bus::Value("greeter")});
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().BusName(), "com.orrery.sync.Helper.HasConfirmPrivacy");
  // Before the first confirmation there is no file to read, and that is reported as an error. Once
  // one exists, a name that is not in it gives a plain false, as for "other" below.
  EXPECT_NE(has.error().Text().find("No such file or directory"), std::string::npos);
  ASSERT_TRUE(Call(nobody, kIface, "ConfirmPrivacy", {bus::Value("greeter")}));
  EXPECT_EQ(Call(nobody, kIface, "HasConfirmPrivacy", {bus::Value("greeter")})->args[0],
            bus::Value(true));
  EXPECT_EQ(Call(nobody, kIface, "HasConfirmPrivacy", {bus::Value("other")})->args[0],
            bus::Value(false));
  auto too_long = Call(nobody, kIface, "ConfirmPrivacy", {bus::Value(std::string(5000, 'k'))});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().BusName(), "com.orrery.sync.Helper.ConfirmPrivacy");
}

}  // namespace
}  // namespace orrery::helper
