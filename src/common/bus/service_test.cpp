// Methods that answer later (a last parameter Deferred<T>) in the method
// table, served by the session services' framework on a private bus.
#include "bus/service.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "private_bus.h"

namespace orrery::bus {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "com.orrery.test.Later";
constexpr const char* kPath = "/com/orrery/test/Later";

// Runs without a bus, because the signatures are fixed when Method() builds the entry. For case A
// the Sender adds nothing to the input, the string gives "s", and the trailing
// Deferred<std::int32_t> supplies the output "i" instead of a second input.
TEST(MethodTable, ADeferredGivesTheOutputSignatureAndTakesNoBusArgument) {
  struct Case {
    MethodSpec method;
    std::string in;
    std::string out;
    bool later;
  };
  const Case cases[] = {
      {Method("A", [](Sender, std::string, Deferred<std::int32_t>) {}), "s", "i", true},
      {Method("B", [](std::vector<std::uint8_t>, Deferred<>) {}), "ay", "", true},
      {Method("C", [](Deferred<VariantMap>) {}), "", "a{sv}", true},
      {Method("D", [](Sender, std::string) -> WrapError { return {}; }), "s", "", false},
      {Method("E", [](bool) -> MethodResult<std::string> { return ""; }), "b", "s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method.name);
    EXPECT_EQ(c.method.in_sig, c.in);
    EXPECT_EQ(c.method.out_sig, c.out);
    // One of the two invokers is set and the other is empty; that is how an entry shows whether
    // its answer comes later.
    EXPECT_EQ(static_cast<bool>(c.method.invoke_deferred), c.later);
    EXPECT_EQ(static_cast<bool>(c.method.invoke), !c.later);
  }
}

// A service whose "Hold" calls wait until the test answers them.
class LaterService : public DBusCore, public DBusProxy {
 public:
  // Keeps what a test needs to check a call and answer it after Hold has returned.
  struct Held {
    std::string sender;
    std::string text;
    Deferred<std::string> done;
  };

  std::string GetDBusInterface() const override { return kName; }
  std::string GetDBusName() const override { return kName; }
  std::string GetDBusPath() const override { return kPath; }
  PropSpec MakePropSpec() override { return {}; }
  std::vector<SignalSpec> MakeSignals() override { return {}; }
  // Covers the ways a call can end: held for the test, refused before the handler returns, dropped
  // without an answer, and an ordinary method that returns its result.
  MethodTable MakeMethods() override {
    return {
        Method("Hold", this, &LaterService::Hold),
        Method("Refuse",
               [](Deferred<> done) {
                 done.Send(WrapError{std::string(kName) + ".Refused", "not now"});
               }),
        Method("Drop", [](Deferred<std::int32_t>) {}),
        Method("Now", [](std::int32_t n) -> MethodResult<std::int32_t> { return n + 1; }),
    };
  }

  // Returns without answering. Moving done into held_ keeps the call open, whereas Drop lets its
  // Deferred die and the caller gets an error.
  void Hold(Sender sender, std::string text, Deferred<std::string> done) {
    std::lock_guard lock(mu_);
    held_.push_back(Held{sender.name, std::move(text), std::move(done)});
    cv_.notify_all();
  }

  // The held calls, once n have arrived.
  std::vector<Held> WaitHeld(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 5 s and returns whatever has arrived, so callers must check the size before
    // indexing.
    cv_.wait_for(lock, 5s, [&] { return held_.size() >= n; });
    // Returns a copy made under the lock; the copied Deferred objects still answer the original
    // calls.
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Held> held_;
};

class DeferredMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = test::PrivateBus::Start(test::PrivateBus::Kind::kSession);
    auto s = Connection::OpenAddress(bus_->Address());
    auto c = Connection::OpenAddress(bus_->Address());
    // Stops before either result is dereferenced below if a connection failed to open.
    ASSERT_TRUE(s && c);
    server_ = *s;
    client_ = *c;
    auto r = svc_.SetupDBus(server_, &svc_);
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::future<Result<Message>> CallLater(const std::string& member, std::vector<Value> args) {
    // The callback runs after this function has returned, so it shares ownership of the promise.
    auto done = std::make_shared<std::promise<Result<Message>>>();
    client_->CallAsync(kName, kPath, kName, member, std::move(args),
                       [done](Result<Message> r) { done->set_value(std::move(r)); });
    return done->get_future();
  }

  // Members are destroyed in reverse order: the service goes first, then the connections, and the
  // bus last.
  std::unique_ptr<test::PrivateBus> bus_;
  ConnPtr server_;
  ConnPtr client_;
  LaterService svc_;
};

TEST_F(DeferredMethods, TheCallWaitsForTheAnswerSentFromAnotherThread) {
  auto first = CallLater("Hold", {Value("a")});
  auto second = CallLater("Hold", {Value("b")});
  auto held = svc_.WaitHeld(2);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].sender, client_->UniqueName());
  // Handled, and still unanswered; other calls go on meanwhile.
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  // Succeeds while both Hold calls are still open, so a held call doesn't keep the service from
  // answering others.
  auto now = client_->Call(kName, kPath, kName, "Now", {Value(std::int32_t{1})});
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ(now->args[0], Value(std::int32_t{2}));

  // Answered in the other order, from this thread; a second answer is ignored.
  for (const auto& h : {held[1], held[0]}) {
    h.done.Send("got " + h.text);
    h.done.Send(tl::unexpected(WrapError{"com.orrery.test.Later.Late", "ignored"}));
  }
  // Each reply must reach its own call: first gets "got a" although "b" was answered before it.
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->signature, "s");
  EXPECT_EQ(a->args[0], Value("got a"));
  EXPECT_EQ(b->args[0], Value("got b"));
}

// Handler error, dropped Deferred and mismatched argument types each reach the caller as an error
// with a fixed name and text.
TEST_F(DeferredMethods, ErrorsUnansweredCallsAndWrongArgumentsGetOneReplyEach) {
  struct Case {
    std::string member;
    std::vector<Value> args;
    std::string error;
    std::string text;
  };
  const Case cases[] = {
      {"Refuse", {}, "com.orrery.test.Later.Refused", "not now"},
      {"Drop", {}, kErrFailed, "no reply"},
      {"Hold",
       {Value(std::int32_t{1})},
       kErrInvalidArgs,
       "Invalid arguments 'i' to call com.orrery.test.Later.Hold(), expecting 's'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = client_->Call(kName, kPath, kName, c.member, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().BusName(), c.error);
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

// The combination is rejected at export: SetupDBus fails and names the method, so no call is
// needed to find the mistake.
TEST(DeferredMethodsExport, AHandlerThatAnswersLaterCannotBeServedOnTheLoop) {
  auto bus = test::PrivateBus::Start(test::PrivateBus::Kind::kSession);
  auto conn = Connection::OpenAddress(bus->Address());
  ASSERT_TRUE(conn);
  // Replaces just the method table; the names and path still come from LaterService.
  struct OnLoopLater : LaterService {
    MethodTable MakeMethods() override {
      return {Method("X", [](Deferred<>) {}).OnLoop()};
    }
  } svc;
  auto r = svc.SetupDBus(*conn, &svc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid handler of method \"X\"");
}

}  // namespace
}  // namespace orrery::bus
