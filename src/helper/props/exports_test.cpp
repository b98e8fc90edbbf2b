// A method table served on the helper's path table, on a private bus: the
// error forms its callers see, and a method that answers later.
#include "props/exports.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "private_bus.h"

namespace orrery::helper::props {
namespace {

constexpr const char* kPath = "/com/example/Obj";
constexpr const char* kIface = "com.example.Obj";

// Two connections on one bus, one serving and one calling, so that requests and answers really
// cross the bus and errors are seen as a remote caller gets them.
class ExportedMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = test::PrivateBus::Start(test::PrivateBus::Kind::kSession);
    auto server = bus::Connection::OpenAddress(bus_->Address());
    auto client = bus::Connection::OpenAddress(bus_->Address());
    ASSERT_TRUE(server && client);
    server_ = *server;
    client_ = *client;
    bus::MethodTable methods = {
        bus::Method("Echo", [](std::string s) -> bus::MethodResult<std::string> { return s; }),
        // Answered from a thread of its own, after the handler returned.
        bus::Method("Later",
                    [this](bus::Sender caller, bus::Deferred<std::string> done) {
                      // The handler runs on a worker while the test's own thread reaches
                      // answerers_ in TearDown, hence the lock. The new thread takes caller and
                      // done by copy because the handler returns before the answer is sent.
                      std::lock_guard lock(mu_);
                      answerers_.emplace_back([caller, done] { done.Send(caller.name); });
                    }),
    };
    ASSERT_TRUE(ExportMethods(server_, kPath, kIface, std::move(methods)));
  }

  void TearDown() override {
    std::lock_guard lock(mu_);
    // A joinable std::thread must be joined before it is destroyed, or the program terminates.
    // Holding mu_ here cannot block the threads, as they do not take it.
    for (auto& t : answerers_) t.join();
  }

  Result<bus::Message> Call(const std::string& iface, const std::string& member,
                            std::vector<bus::Value> args = {}) {
    // The server is addressed by its unique name, so it need not request a well-known one.
    return client_->Call(server_->UniqueName(), kPath, iface, member, std::move(args));
  }

  std::unique_ptr<test::PrivateBus> bus_;
  bus::ConnPtr server_;
  bus::ConnPtr client_;
  std::mutex mu_;
  std::vector<std::thread> answerers_;
};

TEST_F(ExportedMethods, AnswersAndErrorFormsOfTheTable) {
  auto echo = Call(kIface, "Echo", {bus::Value("hi")});
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->args[0], bus::Value("hi"));
  // Without an interface: the interface that knows the member.
  echo = Call("", "Echo", {bus::Value("bare")});
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->args[0], bus::Value("bare"));

  auto later = Call(kIface, "Later");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(later->signature, "s");
  // The name of the client shows that the sender was passed in by the framework and survived until
  // the late answer.
  EXPECT_EQ(later->args[0], bus::Value(client_->UniqueName()));

  struct Case {
    std::string iface;
    std::string member;
    std::vector<bus::Value> args;
    std::string error;
    std::string text;
  };
  // The rows take the error branches in turn. Later wants "" because its Sender and Deferred
  // parameters are not bus arguments, so one string is already too many. Nope without an interface
  // gets the shorter text, since there is no interface to name.
  const Case cases[] = {
      {kIface,
       "Echo",
       {bus::Value(std::int32_t{1})},
       bus::kErrInvalidArgs,
       R"(Invalid arguments "i" for Echo, want "s")"},
      {kIface,
       "Later",
       {bus::Value("x")},
       bus::kErrInvalidArgs,
       R"(Invalid arguments "s" for Later, want "")"},
      {kIface,
       "Nope",
       {},
       bus::kErrUnknownMethod,
       "Unknown method Nope or interface " + std::string(kIface) + "."},
      {"", "Nope", {}, bus::kErrUnknownMethod, "Unknown method Nope"},
      {"com.example.Other",
       "Echo",
       {},
       bus::kErrUnknownInterface,
       "Unknown interface com.example.Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface + " " + c.member);
    auto r = Call(c.iface, c.member, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().BusName(), c.error);
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST_F(ExportedMethods, TwoMethodsOfOneNameAreRefused) {
  bus::MethodTable twice = {bus::Method("A", []() -> bus::WrapError { return {}; }),
                            bus::Method("A", []() -> bus::WrapError { return {}; })};
  // The duplicate is found while the table is being built, before the interface is exported at
  // all.
  auto r = ExportMethods(server_, kPath, "com.example.Twice", std::move(twice));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "method \"A\" exported twice");
}

}  // namespace
}  // namespace orrery::helper::props
