// The service framework on a private session bus, driven from a second,
// independent connection as a desktop client would.
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "bus/connection.h"
#include "bus/hardware_codec.h"
#include "bus/identity.h"
#include "bus/monitor.h"
#include "bus/service.h"
#include "net/errno.h"
#include "private_bus.h"
#include "runtime/loop.h"
#include "test_util.h"

namespace orrery::bus {
namespace {

using namespace std::chrono_literals;
using test::PrivateBus;

// Serves as both bus name and interface name: the service returns iface_ for both, and this is its
// default.
constexpr const char* kName = "com.orrery.test.Svc";
constexpr const char* kPath = "/com/orrery/test/Svc";

// A small service with a method, signal or property for each feature under test. It is both the
// core that exports itself and the proxy that describes what to export, which is why SetupDBus
// gets the same object twice. Subclasses in single tests replace MakeMethods and keep the rest.
class TestService : public DBusCore, public DBusProxy {
 public:
  explicit TestService(std::string iface = kName) : iface_(std::move(iface)) {}

  std::string GetDBusInterface() const override { return iface_; }
  std::string GetDBusName() const override { return iface_; }
  std::string GetDBusPath() const override { return kPath; }

  // Binds properties to the addresses of the fields below, so the object has to stay where it is
  // while exported. The bus type follows from the field type: int64 gives x, and the optional map
  // gives a{sv}.
  PropSpec MakePropSpec() override {
    return {{iface_,
             {{"Name", Prop(&name)},
              {"Flag", Prop(&flag)},
              {"Count", Prop(&count)},
              {"Info", Prop(&info)}}}};
  }

  // The third entry of an argument is its direction. With "out" the introspection document carries
  // a direction attribute; with an empty one the attribute is left out.
  std::vector<SignalSpec> MakeSignals() override {
    return {{"LoginStatus", {{"status", "av", "out"}}}, {"Changed", {{"what", "av", ""}}}};
  }

  // Signatures come from the handlers' C++ types: a uint32 parameter is u, and
  // MethodResult<uint32> is one u going out. WrapError adds no out argument, and a Sender
  // parameter is filled in by the framework and does not appear in the signature.
  MethodTable MakeMethods() override {
    return {
        Method("Echo", [](Value v) -> MethodResult<Value> { return v; }),
        Method("Typed",
               [](std::string s, bool b, std::int32_t i, std::uint32_t u, std::int64_t x,
                  std::vector<std::uint8_t> ay, std::vector<std::string> as, VariantMap m, Value v,
                  std::vector<Value> av)
                   -> MethodResult<
                       std::tuple<std::string, bool, std::int32_t, std::uint32_t, std::int64_t,
                                  std::vector<std::uint8_t>, std::vector<std::string>, VariantMap,
                                  Value, std::vector<Value>>> {
                 // The ten values go back as one tuple, hence as a single struct argument and not
                 // as ten out arguments.
                 return std::tuple{s, b, i, u, x, ay, as, m, v, av};
               }),
        Method("Pair",
               [](std::tuple<std::int32_t, std::string> p)
                   -> MethodResult<std::tuple<std::int32_t, std::string>> {
                 // Changes both members, so the reply proves that the struct was decoded and built
                 // again: (41, "hi") becomes (42, "hi!").
                 return std::tuple{std::get<0>(p) + 1, std::get<1>(p) + "!"};
               }),
        Method("Hardware",
               [](hardware::Hardware h) -> MethodResult<hardware::Hardware> {
                 h.Username = "seen";
                 return h;
               }),
        Method("WhoAmI", [](Sender s) -> MethodResult<std::string> { return s.name; }),
        Method("Login", this, &TestService::Login),
        Method("Coded",
               [](std::int32_t which) -> WrapError {
                 // Picks between an error with its own code, 7503 on the wire, and a plain text
                 // that gets the general 7500. The angle brackets exercise the JSON escaping.
                 return which == 0 ? GenErrorByErr(errno_::ErrAccessForbidden)
                                   : GenErrorByErr(Error("plain <failure>"));
               }),
        Method("Throw", []() -> WrapError { throw std::runtime_error("handler blew up"); }),
        Method("Slow",
               [](std::uint32_t ms) -> MethodResult<std::uint32_t> {
                 // Blocks the thread it runs on for the whole time, which keeps many calls in
                 // flight at once.
                 std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                 return ms;
               }),
        Method("Relay", this, &TestService::Relay),
        Method("CheckCaller", this, &TestService::CheckCaller),
    };
  }

  // A failure in a bus method names that method.
  WrapError Login(std::string mode) {
    // The method's name is not passed here, yet the client sees an error named
    // com.orrery.test.Svc.Login. A successful Result given to NewError comes out as success.
    if (mode == "fail") return NewError(Error("login refused"));
    return NewError(Result<>{});
  }

  // Calls this same service over the bus from inside a handler.
  MethodResult<std::string> Relay(std::string text) {
    // Waits on the same connection that delivered this call, so that connection has to go on
    // serving Echo and its reply while this handler is blocked.
    auto r = conn()->Call(kName, kPath, iface_, "Echo", {Value::Variant(Value(text))});
    if (!r) return tl::unexpected(NewError(r.error()));
    // Echo returns a variant, so the text sits one level down.
    return "relayed " + *r->args[0].Inner()->AsString();
  }

  // Keeps three outcomes apart: allowed gives true, access forbidden gives false, and any other
  // failure is an error reply. The test with the unreadable executable relies on telling a refusal
  // from a failed check.
  MethodResult<bool> CheckCaller(Sender s, std::string allowed) {
    auto ok = RequireExecutable(conn(), s.name, {allowed});
    if (ok) return true;
    if (ok.error().Is(errno_::ErrAccessForbidden)) return false;
    return tl::unexpected(GenErrorByErr(ok.error()));
  }

  // The starting values matter: the setter test first sets each field to exactly these and expects
  // no signal. For info, absent and empty are different values.
  std::string name = "initial";
  bool flag = false;
  std::int64_t count = 0;
  std::optional<VariantMap> info;

 private:
  std::string iface_;
};

// Collects signals seen by a client connection.
class SignalLog {
 public:
  // Runs on the connection's callback, while the test waits in WaitFor on its own thread; hence
  // the lock and the notification.
  void Add(const Message& m) {
    std::lock_guard lock(mu_);
    seen_.push_back(m);
    cv_.notify_all();
  }
  // Waits until n signals arrived; returns what arrived.
  std::vector<Message> WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    // A timeout is not reported: the list simply comes back shorter than n. It can also be longer,
    // so callers compare the size exactly.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> seen_;
};

class BusServiceTest : public ::testing::Test {
 protected:
  // Each test gets its own bus, so names cannot collide between tests. Server and client are
  // separate connections, which makes every call cross the daemon. A failed ASSERT in SetUp makes
  // the framework skip the test body.
  void SetUp() override {
    // Allows 5000 outstanding replies on one connection, so tests that send hundreds of calls at
    // once meet the service's own limit and not the daemon's.
    bus_ = PrivateBus::Start(PrivateBus::Kind::kSession,
                             "<limit name=\"max_replies_per_connection\">5000</limit>");
    auto s = Connection::OpenAddress(bus_->Address());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    auto c = Connection::OpenAddress(bus_->Address());
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }

  // The service is a local of the test body, so it is destroyed before the fixture drops server_.
  void Export(TestService& svc) {
    auto r = svc.SetupDBus(server_, &svc);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // The interface can be changed because the standard Introspectable and Properties interfaces
  // answer at the same path.
  Result<Message> CallSvc(const std::string& member, std::vector<Value> args = {},
                          const std::string& iface = kName) {
    return client_->Call(kName, kPath, iface, member, std::move(args));
  }

  std::unique_ptr<PrivateBus> bus_;
  ConnPtr server_;
  ConnPtr client_;
};

TEST_F(BusServiceTest, EveryBusTypeRoundTrips) {
  TestService svc;
  Export(svc);
  VariantMap nested{{"inner", Value(std::int64_t{5})},
                    {"list", Value(std::vector<std::string>{"a", "b"})}};
  hardware::Hardware hw;
  hw.ID = "id";
  hw.Laptop = true;
  // 1 << 30 and the -1 below exercise a large and a negative number in signed 64-bit fields.
  hw.Memory = 1 << 30;
  hw.DiskTotal = -1;
  hw.Dmi.ProductUUID = "uuid";
  hw.Dmi.BiosVendor = "vendor";
  // Picks the edges of each type: 4000000000 does not fit a signed 32-bit number, -9000000000
  // needs 64 bits, and 1 << 63 fits only the unsigned kind. Empty arrays are here because their
  // element type must survive with no element to tell it. The three-byte string is given its
  // length, since it starts with a zero byte.
  const std::vector<Value> cases = {
      Value("text"),
      Value(""),
      Value(true),
      Value(std::int32_t{-7}),
      Value(std::uint32_t{4000000000u}),
      Value(std::int64_t{-9000000000}),
      Value(std::uint64_t{1} << 63),
      Value(2.5),
      Value::Byte(200),
      Value::Int16(-3),
      Value::Uint16(65535),
      Value(ObjectPath{"/a/b"}),
      Value::Signature("a{sv}"),
      Value::Bytes(std::string("\0\1\xff", 3)),
      Value::Bytes(""),
      Value(std::vector<std::string>{"x", "", "z"}),
      Value(std::vector<std::string>{}),
      Value(VariantMap{}),
      Value(
          VariantMap{{"k", Value(1)}, {"m", Value(nested)}, {"v", Value::Variant(Value("deep"))}}),
      Value::Variant(Value(std::int32_t{3})),
      Value::VariantArray({Value(1), Value("two"), Value(VariantMap{{"three", Value(true)}})}),
      Value::VariantArray({}),
      Value::Struct({Value(std::int32_t{1}), Value("s")}),
      Value::Array("(is)",
                   {Value::Struct({Value(1), Value("a")}), Value::Struct({Value(2), Value("b")})}),
      Value::Array("(is)", {}),
      Value::Dict("s", "s", {{Value("a"), Value("b")}}),
      Value::Dict("i", "ay", {{Value(1), Value::Bytes("x")}}),
      Value::Array("ay", {Value::Bytes("a"), Value::Bytes("")}),
      ToValue(hw),
  };
  for (const auto& v : cases) {
    // Names the failing case by type and content, since all of them share the same assertions.
    SCOPED_TRACE(v.Signature() + " " + v.ToString());
    // Echo takes a variant, so each value is wrapped once and unwrapped once. The case that is
    // itself a variant thus travels as a variant inside a variant, and Inner removes just the
    // outer one.
    auto r = CallSvc("Echo", {Value::Variant(v)});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->signature, "v");
    EXPECT_EQ(*r->args[0].Inner(), v);
  }

  // The typed codecs of every method parameter kind.
  std::vector<Value> typed = {Value("s"),
                              Value(true),
                              Value(std::int32_t{-1}),
                              Value(std::uint32_t{2}),
                              Value(std::int64_t{1} << 40),
                              Value::Bytes("raw"),
                              Value(std::vector<std::string>{"p", "q"}),
                              Value(VariantMap{{"n", Value(nested)}}),
                              Value::Variant(Value("var")),
                              Value::VariantArray({Value(3)})};
  // The values stand in the order of the handler's parameters; together their types must spell
  // sbiuxayasa{sv}vav.
  auto r = CallSvc("Typed", typed);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->signature, "(sbiuxayasa{sv}vav)");
  EXPECT_EQ(r->args[0], Value::Struct(typed));

  r = CallSvc("Pair", {Value::Struct({Value(41), Value("hi")})});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->args[0], Value::Struct({Value(42), Value("hi!")}));

  r = CallSvc("Hardware", {ToValue(hw)});
  ASSERT_TRUE(r) << r.error().Text();
  // Pins the layout on the wire: a field added to the struct or one of another type changes this
  // text.
  ASSERT_EQ(r->signature, "(sssssbxxss(ssssssssssss))");
  auto back = FromValue<hardware::Hardware>(r->args[0]);
  ASSERT_TRUE(back);
  // The handler overwrote this one field; every other field has to come back as sent.
  hw.Username = "seen";
  EXPECT_EQ(*back, hw);
}

// Texts read from files or sent by servers may hold bytes that are not
// UTF-8, which sd-bus refuses. The layer sends such bytes as U+FFFD in
// replies, error texts and signals alike, instead of failing the message.
TEST_F(BusServiceTest, TextsThatAreNotUTF8GoOutWithReplacements) {
  // 0xff is not valid anywhere in UTF-8, and 0xc3 opens a two-byte character whose second byte is
  // absent. Each becomes its own U+FFFD, which is EF BF BD, so three bytes turn into seven.
  const std::string bad = "a\xff\xc3";
  const std::string fixed = "a\xEF\xBF\xBD\xEF\xBF\xBD";
  // A bare object on the connection, without the service framework, so the replacement is shown to
  // happen in the layer below it.
  auto slot = server_->AddObject("/raw", [&](const Message& call) {
    if (call.member == "Fail") return Reply::Err("com.example.Error.Failed", bad);
    // Bad text stands at the top level, as a dictionary key and as a nested value, so the
    // replacement has to reach every depth.
    return Reply::Return({Value(bad), Value(VariantMap{{bad, Value(bad)}})});
  });
  ASSERT_TRUE(slot) << slot.error().Text();
  std::mutex mu;
  std::vector<Message> signals;
  // Declared after mu and signals, so the match is dropped before the variables its callback uses.
  auto match =
      client_->AddMatch("type='signal',interface='com.example.Raw'", [&](const Message& m) {
        std::lock_guard lock(mu);
        signals.push_back(m);
      });
  ASSERT_TRUE(match);

  // The server requested no well-known name in this test, so it is addressed by its unique name.
  auto reply = client_->Call(server_->UniqueName(), "/raw", "com.example.Raw", "Get");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->args.at(0), Value(fixed));
  EXPECT_EQ(reply->args.at(1), Value(VariantMap{{fixed, Value(fixed)}}));

  auto failed = client_->Call(server_->UniqueName(), "/raw", "com.example.Raw", "Fail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().BusName(), "com.example.Error.Failed");
  EXPECT_EQ(failed.error().Text(), fixed);

  ASSERT_TRUE(server_->Emit("/raw", "com.example.Raw", "Said", {Value(bad)}));
  // Emit returns before the client has received the signal, so its arrival has to be awaited.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !signals.empty();
      },
      std::chrono::seconds(5)));
  // Taken after the wait and not before: the predicate locks mu itself, and holding it across the
  // wait would deadlock.
  std::lock_guard lock(mu);
  EXPECT_EQ(signals.at(0).args.at(0), Value(fixed));
}

TEST(BusValueTest, DeepEquality) {
  VariantMap a{{"x", Value(1)},
               {"m", Value(VariantMap{{"l", Value(std::vector<std::string>{"1"})}})}};
  // The same entries as in a, listed in the other order.
  VariantMap same{{"m", Value(VariantMap{{"l", Value(std::vector<std::string>{"1"})}})},
                  {"x", Value(1)}};
  struct Case {
    const char* what;
    std::optional<VariantMap> lhs, rhs;
    bool equal;
  };
  // Equality is strict about presence and type: no map differs from an empty map, and 1 as int32
  // differs from 1 as int64. The setters depend on this to decide whether a property changed.
  const Case cases[] = {
      {"same content", a, same, true},
      {"absent vs empty", std::nullopt, VariantMap{}, false},
      {"both absent", std::nullopt, std::nullopt, true},
      {"int32 vs int64", VariantMap{{"x", Value(1)}}, VariantMap{{"x", Value(std::int64_t{1})}},
       false},
      {"nested list differs", a,
       VariantMap{{"x", Value(1)},
                  {"m", Value(VariantMap{{"l", Value(std::vector<std::string>{"2"})}})}},
       false},
      {"extra key", a, VariantMap{{"x", Value(1)}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapsEqual(c.lhs, c.rhs), c.equal) << c.what;
  }
  // Dictionaries compare by key whatever the entry order on the wire.
  EXPECT_EQ(Value::Dict("s", "i", {{Value("a"), Value(1)}, {Value("b"), Value(2)}}),
            Value::Dict("s", "i", {{Value("b"), Value(2)}, {Value("a"), Value(1)}}));
  // Struct members are compared by position, unlike dictionary entries.
  EXPECT_NE(Value::Struct({Value(1), Value("a")}), Value::Struct({Value("a"), Value(1)}));
}

TEST_F(BusServiceTest, IntrospectionDocument) {
  TestService svc;
  Export(svc);
  auto r = CallSvc("Introspect", {}, kIntrospectableInterface);
  ASSERT_TRUE(r) << r.error().Text();
  // Compared as a whole, so spaces and order count. Methods and properties come out sorted by
  // name, not in table order: CheckCaller is first here though it is last in MakeMethods. Signals
  // keep the order in which they were declared.
  const std::string expected =
      R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node name="com.orrery.test.Svc">
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="props" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
  <interface name="com.orrery.test.Svc">
    <method name="CheckCaller">
      <arg type="s" direction="in"/>
      <arg type="b" direction="out"/>
    </method>
    <method name="Coded">
      <arg type="i" direction="in"/>
    </method>
    <method name="Echo">
      <arg type="v" direction="in"/>
      <arg type="v" direction="out"/>
    </method>
    <method name="Hardware">
      <arg type="(sssssbxxss(ssssssssssss))" direction="in"/>
      <arg type="(sssssbxxss(ssssssssssss))" direction="out"/>
    </method>
    <method name="Login">
      <arg type="s" direction="in"/>
    </method>
    <method name="Pair">
      <arg type="(is)" direction="in"/>
      <arg type="(is)" direction="out"/>
    </method>
    <method name="Relay">
      <arg type="s" direction="in"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="Slow">
      <arg type="u" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="Throw">
    </method>
    <method name="Typed">
      <arg type="s" direction="in"/>
      <arg type="b" direction="in"/>
      <arg type="i" direction="in"/>
      <arg type="u" direction="in"/>
      <arg type="x" direction="in"/>
      <arg type="ay" direction="in"/>
      <arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/>
      <arg type="v" direction="in"/>
      <arg type="av" direction="in"/>
      <arg type="(sbiuxayasa{sv}vav)" direction="out"/>
    </method>
    <method name="WhoAmI">
      <arg type="s" direction="out"/>
    </method>
    <signal name="LoginStatus">
      <arg name="status" type="av" direction="out"/>
    </signal>
    <signal name="Changed">
      <arg name="what" type="av"/>
    </signal>
    <property name="Count" type="x" access="read"/>
    <property name="Flag" type="b" access="read"/>
    <property name="Info" type="a{sv}" access="read"/>
    <property name="Name" type="s" access="read"/>
  </interface>
</node>
)xml";
  EXPECT_EQ(*r->args[0].AsString(), expected);

  // busctl, an unrelated client, parses the document.
  test::Process::Options o;
  // Needs the busctl tool on the machine that runs the test.
  o.argv = {"busctl", "--address=" + bus_->Address(), "introspect", "--xml-interface", kName,
            kPath};
  test::Process busctl(o);
  ASSERT_EQ(busctl.Wait(10s), 0) << busctl.Output();
  EXPECT_NE(busctl.Output().find("<method name=\"WhoAmI\">"), std::string::npos);
}

TEST_F(BusServiceTest, SettersEmitOnlyOnChange) {
  TestService svc;
  Export(svc);
  SignalLog log;
  // Restricted to the Properties interface at this path, so other signals cannot disturb the count
  // of six.
  auto match = client_->AddMatch(
      std::string("type='signal',interface='org.freedesktop.DBus.Properties',path='") + kPath + "'",
      [&](const Message& m) { log.Add(m); });
  ASSERT_TRUE(match) << match.error().Text();

  svc.SetStrProp(svc.name, "Name", "initial");  // unchanged: nothing
  svc.SetBoolProp(svc.flag, "Flag", false);
  svc.SetInt64Prop(svc.count, "Count", 0);
  svc.SetMapProp(svc.info, "Info", std::nullopt);
  svc.SetStrProp(svc.name, "Name", "next");        // 1
  svc.SetBoolProp(svc.flag, "Flag", true);         // 2
  svc.SetInt64Prop(svc.count, "Count", 7);         // 3
  svc.SetMapProp(svc.info, "Info", VariantMap{});  // absent → empty: 4
  svc.SetMapProp(svc.info, "Info", VariantMap{});  // equal: nothing
  VariantMap m{{"a", Value(VariantMap{{"b", Value(std::vector<std::string>{"c"})}})}};
  svc.SetMapProp(svc.info, "Info", m);  // 5
  VariantMap m2{{"a", Value(VariantMap{{"b", Value(std::vector<std::string>{"c"})}})}};
  svc.SetMapProp(svc.info, "Info", m2);      // equal content: nothing
  svc.SetStrProp(svc.name, "Name", "last");  // 6, the marker that all earlier ones are in

  // Signals from one sender arrive in order. A needless one from an unchanged setter would
  // therefore come before the marker, sit among the first six and break the comparison below.
  auto seen = log.WaitFor(6);
  ASSERT_EQ(seen.size(), 6u);
  const std::pair<const char*, Value> want[] = {
      {"Name", Value("next")},       {"Flag", Value(true)}, {"Count", Value(std::int64_t{7})},
      {"Info", Value(VariantMap{})}, {"Info", Value(m)},    {"Name", Value("last")}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].member, "PropertiesChanged");
    ASSERT_EQ(seen[i].signature, "sa{sv}as");
    EXPECT_EQ(seen[i].args[0], Value(kName));
    EXPECT_EQ(seen[i].args[1], Value(VariantMap{{want[i].first, want[i].second}}));
    // New values travel in the signal itself, so the list of invalidated names stays empty.
    EXPECT_EQ(seen[i].args[2], Value::Array("s", {}));
  }

  // Properties read the fields live.
  auto r = CallSvc("Get", {Value(kName), Value("Name")}, kPropertiesInterface);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r->args[0].Inner(), Value("last"));
  r = CallSvc("GetAll", {Value(kName)}, kPropertiesInterface);
  ASSERT_TRUE(r) << r.error().Text();
  // Holds the last value set for each property, with the map given as m even though the final
  // setter call passed the equal m2.
  EXPECT_EQ(r->args[0], Value(VariantMap{{"Name", Value("last")},
                                         {"Flag", Value(true)},
                                         {"Count", Value(std::int64_t{7})},
                                         {"Info", Value(m)}}));
}

TEST_F(BusServiceTest, BadInputGetsTheStandardErrors) {
  TestService svc;
  Export(svc);
  struct Case {
    const char* what;
    std::string iface, member;
    std::vector<Value> args;
    const char* error;
  };
  // Each case is wrong in one respect, so the error can be traced to it: the unknown interface,
  // for instance, gets a real method name and a valid argument. "missing argument" and "bad Get
  // signature" show that too few arguments are refused like wrong types.
  const Case cases[] = {
      {"wrong signature", kName, "Slow", {Value("not a number")}, kErrInvalidArgs},
      {"missing argument", kName, "Echo", {}, kErrInvalidArgs},
      {"unknown method", kName, "Nope", {}, kErrUnknownMethod},
      {"unknown interface",
       "com.orrery.Other",
       "Echo",
       {Value::Variant(Value(1))},
       kErrUnknownMethod},
      {"unknown property",
       kPropertiesInterface,
       "Get",
       {Value(kName), Value("Nope")},
       kErrUnknownProperty},
      {"unknown property interface",
       kPropertiesInterface,
       "Get",
       {Value("x.y"), Value("Name")},
       kErrUnknownInterface},
      {"read-only property",
       kPropertiesInterface,
       "Set",
       {Value(kName), Value("Name"), Value::Variant(Value("x"))},
       kErrPropertyReadOnly},
      {"bad Get signature", kPropertiesInterface, "Get", {Value(kName)}, kErrInvalidArgs},
      {"handler throws", kName, "Throw", {}, kErrFailed},
  };
  // All cases run against one service, so each also shows that the previous error left it working.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = CallSvc(c.member, c.args, c.iface);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().BusName(), c.error) << r.error().Text();
  }
  // The refused Set carried "x"; the field must not have taken it.
  EXPECT_EQ(svc.name, "initial");
  // Still serving after all of that.
  auto r = CallSvc("Echo", {Value::Variant(Value("alive"))});
  ASSERT_TRUE(r) << r.error().Text();
}

TEST_F(BusServiceTest, ErrorsNameTheMethodOrCarryTheCode) {
  TestService svc;
  Export(svc);
  auto r = CallSvc("Login", {Value("fail")});
  ASSERT_FALSE(r);
  // The error name is the interface plus the method: com.orrery.test.Svc.Login.
  EXPECT_EQ(r.error().BusName(), std::string(kName) + ".Login");
  EXPECT_EQ(r.error().Text(), "login refused");
  ASSERT_TRUE(CallSvc("Login", {Value("ok")}));

  r = CallSvc("Coded", {Value(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().BusName(), kErrFailed);
  // Coded errors share one bus name and carry their details as JSON in the text, so a client has
  // to parse the text to tell them apart.
  EXPECT_EQ(r.error().Text(), R"({"code":7503,"msg":"access forbidden","data":null})");
  r = CallSvc("Coded", {Value(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().BusName(), kErrFailed);
  EXPECT_EQ(r.error().Text(), R"({"code":7500,"msg":"plain \u003cfailure\u003e","data":null})");
}

TEST_F(BusServiceTest, SignalEmitSendsOneVariantArray) {
  TestService svc;
  Export(svc);
  SignalLog log;
  auto match = client_->AddMatch(std::string("type='signal',interface='") + kName + "'",
                                 [&](const Message& m) { log.Add(m); });
  ASSERT_TRUE(match);
  // A bare int32 goes in; on the wire it is one argument, an array holding one variant, as the
  // checks below show.
  ASSERT_TRUE(svc.SignalEmit("LoginStatus", {Value(3)}));
  auto seen = log.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].member, "LoginStatus");
  EXPECT_EQ(seen[0].interface, kName);
  EXPECT_EQ(seen[0].path, kPath);
  EXPECT_EQ(seen[0].signature, "av");
  ASSERT_EQ(seen[0].args.size(), 1u);
  EXPECT_EQ(seen[0].args[0], Value::VariantArray({Value(std::int32_t{3})}));
}

TEST_F(BusServiceTest, NameOwnedElsewhereFailsTheExport) {
  auto other = Connection::OpenAddress(bus_->Address());
  ASSERT_TRUE(other);
  // Another connection takes the name first, so the service's own request has to fail.
  auto code = (*other)->RequestName(kName, 4);
  ASSERT_TRUE(code);
  ASSERT_EQ(*code, 1u);
  TestService svc;
  // Calls SetupDBus directly because Export would treat the expected failure as fatal.
  auto r = svc.SetupDBus(server_, &svc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "name 'com.orrery.test.Svc' has exists");
  // Nothing later was done: emitting is still a no-op.
  EXPECT_FALSE(svc.SignalEmit("LoginStatus", {Value(1)}));
}

TEST_F(BusServiceTest, SenderAndNestedCallsFromHandlers) {
  TestService svc;
  Export(svc);
  auto r = CallSvc("WhoAmI");
  ASSERT_TRUE(r) << r.error().Text();
  // The bus daemon fills in the sender of each message, so the handler sees the client's unique
  // name without the client having sent it.
  EXPECT_EQ(*r->args[0].AsString(), client_->UniqueName());
  r = CallSvc("Relay", {Value("ping")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r->args[0].AsString(), "relayed ping");
}

TEST_F(BusServiceTest, FloodOfConcurrentCallsCompletes) {
  TestService svc;
  Export(svc);
  // One after another, 500 calls of 50 ms would need 25 seconds; the 60-second wait below leaves
  // room even for that.
  constexpr int kCalls = 500;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, ok = 0;
  for (int i = 0; i < kCalls; ++i) {
    // The callback uses locals of this test by reference, so the test must not end before all the
    // replies are in.
    client_->CallAsync(kName, kPath, kName, "Slow", {Value(std::uint32_t{50})},
                       [&](Result<Message> r) {
                         std::lock_guard lock(mu);
                         ++done;
                         // A reply counts as good when it echoes its argument; done counts
                         // failures as well, so the wait cannot hang on an error.
                         if (r && r->args[0] == Value(std::uint32_t{50})) ++ok;
                         cv.notify_all();
                       });
  }
  // Meanwhile a nested call still gets through.
  auto relay = CallSvc("Relay", {Value("during flood")});
  EXPECT_TRUE(relay) << relay.error().Text();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done == kCalls; })) << done << " of " << kCalls;
  EXPECT_EQ(ok, kCalls);
}

// A method marked OnLoop is served on the event loop thread, every other
// one on a worker; both answer alike.
TEST_F(BusServiceTest, OnLoopMethodsAnswerOnTheLoopThread) {
  // Replaces the whole method table, so this service has just the two methods below.
  class Svc : public TestService {
   public:
    MethodTable MakeMethods() override {
      auto where = [](std::string s) -> MethodResult<std::string> {
        // Evaluated inside the handler, so it reports the thread that serves the call and not the
        // one that built the table.
        return s + (runtime::EventLoop::Main().InLoopThread() ? ":loop" : ":worker");
      };
      // Both entries share one handler; the mark is all that can make the answers differ.
      return {Method("OnLoop", where).OnLoop(), Method("OnWorker", where)};
    }
  } svc;
  Export(svc);
  for (auto [member, want] : {std::pair{"OnLoop", "x:loop"}, std::pair{"OnWorker", "x:worker"}}) {
    auto r = CallSvc(member, {Value("x")});
    ASSERT_TRUE(r) << member << ": " << r.error().Text();
    EXPECT_EQ(r->args.at(0), Value(want)) << member;
  }
}

// Get and GetAll answer on the loop, but never wait there: while the service
// holds its property lock they are left to a worker, which answers once the
// lock is free, with the value as it then is.
TEST_F(BusServiceTest, PropertyReadsWaitForTheLockOffTheLoop) {
  TestService svc;
  Export(svc);
  std::vector<std::pair<std::string, std::vector<Value>>> calls = {
      {"Get", {Value(kName), Value("Name")}}, {"GetAll", {Value(kName)}}};
  for (auto& [member, args] : calls) {
    SCOPED_TRACE(member);
    // Held by the test thread from before the call until the unlock below, so the read cannot be
    // answered earlier.
    auto lock = svc.PropLock();
    svc.name = "changed under the lock";
    std::promise<Result<Message>> answered;
    auto fut = answered.get_future();
    // The callback refers to the promise on this stack; the round waits for the answer before it
    // ends.
    client_->CallAsync(kName, kPath, kPropertiesInterface, member, args,
                       [&](Result<Message> r) { answered.set_value(std::move(r)); });
    // 200 ms without an answer is taken as proof that the read is waiting for the lock.
    EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout) << "answered under the lock";
    // The loop still serves everything else meanwhile.
    auto echo = CallSvc("Echo", {Value::Variant(Value("still served"))});
    EXPECT_TRUE(echo) << echo.error().Text();
    lock.unlock();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().Text();
    // Searches the printed form because Get returns a variant and GetAll a map; one check then
    // suits both.
    EXPECT_NE(r->args.at(0).ToString().find("changed under the lock"), std::string::npos)
        << r->args.at(0).ToString();
    // Puts the old value back, so that in the second round the text again counts as a change made
    // under the lock.
    svc.name = "initial";
  }
}

// Calls handed to workers are bounded per connection: past the limit a call
// is refused at once with LimitsExceeded, and the others complete.
TEST_F(BusServiceTest, CallsInFlightAreBounded) {
  std::shared_future<void> release_all;
  std::promise<void> release;
  // Shared, because every held handler waits on the same gate and one set_value has to open it for
  // all.
  release_all = release.get_future().share();
  class Svc : public TestService {
   public:
    explicit Svc(std::shared_future<void> f) : f_(std::move(f)) {}
    MethodTable MakeMethods() override {
      // The closure keeps its own copy of the future and so does not depend on the service object.
      return {Method("Hold", [f = f_]() -> WrapError {
        // Keeps the call in flight until the test opens the gate, so the number in flight can just
        // grow.
        f.wait();
        return {};
      })};
    }
    std::shared_future<void> f_;
  } svc(release_all);
  Export(svc);
  // Fifty more than the limit, so exactly fifty refusals are expected.
  constexpr std::size_t kCalls = kMaxCallsInFlight + 50;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0, ok = 0, refused = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    client_->CallAsync(kName, kPath, kName, "Hold", {}, [&](Result<Message> r) {
      std::lock_guard lock(mu);
      ++done;
      if (r) ++ok;
      // Other errors raise done alone, so they show up as a shortfall in the final counts.
      if (!r && r.error().BusName() == kErrLimitsExceeded) ++refused;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  // The gate is still closed here, so seeing all fifty refusals proves that they do not wait for
  // the held calls. EXPECT lets the test go on after a failure, so those calls are still released
  // below.
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return refused == kCalls - kMaxCallsInFlight; }))
      << refused;
  // No held call can have finished yet.
  EXPECT_EQ(ok, 0u);
  // Called with mu held; the callbacks can proceed once the wait below gives it up.
  release.set_value();
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done == kCalls; })) << done;
  EXPECT_EQ(ok, kMaxCallsInFlight);
  EXPECT_EQ(refused, kCalls - kMaxCallsInFlight);
}

// The call monitor and its eavesdropping connection exist only while debug
// logging is on.
TEST_F(BusServiceTest, CallMonitorOnlyAtDebugLevel) {
  test::TempDir logdir;
  auto connections = [&] {
    auto r = client_->Call(kDBusName, kDBusPath, kDBusInterface, "ListNames");
    EXPECT_TRUE(r);
    std::vector<std::string> names;
    Codec<std::vector<std::string>>::From(r->args.at(0), names);
    // Unique names begin with a colon and each connection has one, so this counts connections and
    // leaves out well-known names.
    return std::count_if(names.begin(), names.end(), [](auto& n) { return n[0] == ':'; });
  };
  // Pairs each level with the number of connections the export may add: none at info, one for the
  // monitor at debug.
  for (auto [level, extra] : {std::pair{log::Level::kInfo, 0}, std::pair{log::Level::kDebug, 1}}) {
    log::Options o;
    o.directory = logdir.path();
    o.file_name = "level.log";
    o.level = level;
    o.to_stdout = false;
    // Applied before the service is exported, so the export runs at the level under test.
    log::Configure(o);
    auto server = Connection::OpenAddress(bus_->Address());
    ASSERT_TRUE(server) << server.error().Text();
    // Already includes the server opened just above. If this is 3, the export must leave 3 at info
    // and 4 at debug, and closing must bring it down to 2.
    const auto before = connections();
    {
      TestService svc;
      ASSERT_TRUE(svc.SetupDBus(*server, &svc));
      EXPECT_EQ(connections(), before + extra) << "level " << static_cast<int>(level);
    }
    (*server)->Close();
    // One below the starting count means that this round's server has gone and the monitor's
    // connection with it. The daemon notices a closed connection a little later, hence the wait.
    ASSERT_TRUE(test::WaitUntil([&] { return connections() == before - 1; }, 5s));
  }
  // The log settings hold for the whole process; going back to info lets later tests export
  // without a monitor.
  log::Options o;
  o.directory = logdir.path();
  o.file_name = "level.log";
  o.level = log::Level::kInfo;
  o.to_stdout = false;
  log::Configure(o);
}

// A caller whose executable cannot be read: a child process whose main
// thread has exited while another thread keeps its bus connection and calls.
// /proc/PID/exe of such a process is unreadable even for root.
TEST_F(BusServiceTest, CallerWithUnreadableExecutableFailsTheCheck) {
  TestService svc;
  Export(svc);
  // The test binary is server and client at once, so its own path is the one that must be allowed.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto r = CallSvc("CheckCaller", {Value(self)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->args[0], Value(true));  // the positive control

  // Carries the child's one-byte verdict back to the parent.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string address = bus_->Address();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Static, because the thread function must be a plain function pointer and so can capture
    // nothing, and because these have to remain after the main thread ends.
    static int out_fd;
    static std::string addr, allowed;
    out_fd = fds[1];
    addr = address;
    allowed = self;
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void*) -> void* {
          std::this_thread::sleep_for(200ms);  // let the leader finish exiting
          // The child opens a connection of its own through sd-bus, since one inherited from the
          // parent cannot be used after a fork.
          sd_bus* b = nullptr;
          // Stays E unless the connection comes up and the call gives a result.
          char answer = 'E';
          if (sd_bus_new(&b) >= 0 && sd_bus_set_address(b, addr.c_str()) >= 0 &&
              sd_bus_set_bus_client(b, 1) >= 0 && sd_bus_start(b) >= 0) {
            sd_bus_message* reply = nullptr;
            sd_bus_error err = SD_BUS_ERROR_NULL;
            if (sd_bus_call_method(b, kName, kPath, kName, "CheckCaller", &err, &reply, "s",
                                   allowed.c_str()) >= 0) {
              int v = 0;
              // sd-bus stores a boolean into an int, so v must not be a bool.
              if (sd_bus_message_read(reply, "b", &v) >= 0) answer = v ? 'T' : 'F';
            } else {
              answer = 'X';
            }
          }
          (void)!::write(out_fd, &answer, 1);
          ::_exit(0);
        },
        nullptr);
    // Ends only the main thread, without unwinding through the test
    // framework (pthread_exit would).
    ::syscall(SYS_exit, 0);
  }
  ::close(fds[1]);
  char answer = 0;
  // The parent has closed its own copy of the write end, so if the child dies without writing,
  // this returns 0 and fails instead of blocking.
  ASSERT_EQ(::read(fds[0], &answer, 1), 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // F means that the service answered and refused: an executable that cannot be read counts as not
  // allowed, not as a failed call.
  EXPECT_EQ(answer, 'F') << "T: allowed, X: call failed, E: no connection";
}

// The call monitor logs calls to a service's interface with the arguments
// its method table marks as secret masked.
TEST_F(BusServiceTest, CallMonitorLogsMaskedArguments) {
  test::TempDir logdir;
  log::Options o;
  o.directory = logdir.path();
  o.file_name = "monitor.log";
  // The monitor runs at debug level, so this has to be set before the service is exported.
  o.level = log::Level::kDebug;
  o.to_stdout = false;
  log::Configure(o);

  // Marks secrets in both ways: Secret masks a whole argument by its index, and SecretKey masks
  // one key inside a map argument.
  class Account : public TestService {
   public:
    Account() : TestService("com.orrery.orreryid") {}
    MethodTable MakeMethods() override {
      return {Method("Checkpwd",
                     [](std::string) -> MethodResult<std::string> { return std::string("tok"); })
                  .Secret({0}),
              Method("Set", [](VariantMap) -> WrapError { return {}; }).SecretKey("session_id")};
    }
  } svc;
  ASSERT_TRUE(svc.SetupDBus(server_, &svc));
  // CallSvc is tied to kName, so this service is called directly.
  auto r = client_->Call("com.orrery.orreryid", kPath, "com.orrery.orreryid", "Checkpwd",
                         {Value("hunter2-secret")});
  ASSERT_TRUE(r) << r.error().Text();
  r = client_->Call(
      "com.orrery.orreryid", kPath, "com.orrery.orreryid", "Set",
      {Value(VariantMap{{"session_id", Value("sess-secret")}, {"nexusid", Value("n-1")}})});
  ASSERT_TRUE(r) << r.error().Text();
  // A method the table lacks: no marks to mask by, so nothing of it shown.
  r = client_->Call("com.orrery.orreryid", kPath, "com.orrery.orreryid", "CheckPassword",
                    {Value("typo-secret")});
  ASSERT_FALSE(r);

  const std::string file = logdir.path() + "/monitor.log";
  // Waits for the line of the last call and flushes on every try. The checks below expect the two
  // earlier calls in the same text.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        (void)log::Flush();
        std::string text = test::ReadFile(file);
        return text.find("member is [CheckPassword]") != std::string::npos;
      },
      10s))
      << test::ReadFile(file);
  const std::string text = test::ReadFile(file);
  // Caller and service live in this one process, so the same path must appear as sender and as
  // receiver.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_NE(
      text.find(
          "monitor type is [method_call] call sender path is [" + self + "], receiver path is [" +
          self +
          "], interface is [com.orrery.orreryid], member is [Checkpwd], params is [[******]]"),
      std::string::npos)
      << text;
  // Just the marked key is masked; nexusid stays readable.
  EXPECT_NE(text.find("member is [Set], params is [[map[nexusid:n-1 session_id:******]]]"),
            std::string::npos)
      << text;
  // Searches the whole log, so a secret printed outside the monitor's line would be found too.
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(text.find("sess-secret"), std::string::npos);
  // For an unknown method the number of arguments is logged and their content is not.
  EXPECT_NE(text.find("member is [CheckPassword], params is [1 arguments of an unknown method, not "
                      "shown]"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("typo-secret"), std::string::npos);
}

// The monitor cannot run without its own connection; the process ends.
TEST(BusMonitorDeathTest, NoConnectionEndsTheProcess) {
  // This style starts the test program afresh for the child. A plain fork would copy just the
  // calling thread, and the bus connection may have others running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto bus = PrivateBus::Start(PrivateBus::Kind::kSession);
  // Opened while the bus still runs, so that what fails later is the monitor's own connection.
  auto conn = Connection::OpenAddress(bus->Address());
  ASSERT_TRUE(conn);
  bus.reset();  // the bus is gone; the monitor's own connection must fail
  TestService svc;
  // Runs in a child process, so the exit ends the child and not the test run; the exit code must
  // be 1.
  EXPECT_EXIT(DbusCallMonitor(*conn, &svc), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace orrery::bus
