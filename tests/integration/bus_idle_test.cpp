// The shared connections and the idle accounting they feed, on private buses
// with a short idle period.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "bus/connection.h"
#include "private_bus.h"
#include "runtime/idle.h"
#include "test_util.h"

namespace orrery::bus {
namespace {

using namespace std::chrono_literals;
using test::PrivateBus;

constexpr auto kLimit = 1500ms;

// Counts how often the idle watcher asks; always answers "not yet".
struct Asker {
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  void Start() {
    runtime::SetIdleLimit(kLimit);
    auto a = asked;
    runtime::GracefulExit([a] {
      ++*a;
      return false;
    });
  }
  int count() const { return asked->load(); }
};

// Repeats fn every period for the given time.
void RepeatFor(std::chrono::milliseconds total, std::chrono::milliseconds period,
               const std::function<void()>& fn) {
  auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    fn();
    std::this_thread::sleep_for(period);
  }
}

TEST(BusIdleTest, SessionBusCountsCallsButNotIncomingSignals) {
  auto bus = PrivateBus::Start(PrivateBus::Kind::kSession);
  test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus->Address());
  auto shared = SessionBus();
  ASSERT_TRUE(shared) << shared.error().Text();
  auto object = (*shared)->AddObject("/idle", [](const Message&) { return Reply::Return(); });
  ASSERT_TRUE(object);
  auto peer = Connection::OpenAddress(bus->Address());
  ASSERT_TRUE(peer);
  const std::string target = (*shared)->UniqueName();

  Asker asker;
  asker.Start();
  // Signals sent straight to the daemon's connection keep nothing alive: the
  // watcher asks once the period has passed, and only once.
  RepeatFor(3 * kLimit, 100ms,
            [&] { ASSERT_TRUE((*peer)->Emit("/x", "com.orrery.test.Noise", "Tick", {}, target)); });
  EXPECT_EQ(asker.count(), 1);

  // Method calls do: no question while they keep coming.
  RepeatFor(2 * kLimit, 150ms,
            [&] { ASSERT_TRUE((*peer)->Call(target, "/idle", "com.orrery.test.Idle", "Poke")); });
  EXPECT_EQ(asker.count(), 1);
  // After the last call, one new idle period and one question.
  EXPECT_TRUE(test::WaitUntil([&] { return asker.count() == 2; }, 3 * kLimit));
  std::this_thread::sleep_for(kLimit);
  EXPECT_EQ(asker.count(), 2);
}

TEST(BusIdleTest, SystemBusCountsSignalsToo) {
  auto bus = PrivateBus::Start(PrivateBus::Kind::kSystem);
  test::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus->Address());
  auto shared = SystemBus();
  ASSERT_TRUE(shared) << shared.error().Text();
  auto peer = Connection::OpenAddress(bus->Address());
  ASSERT_TRUE(peer);
  const std::string target = (*shared)->UniqueName();

  Asker asker;
  asker.Start();
  RepeatFor(2 * kLimit, 150ms,
            [&] { ASSERT_TRUE((*peer)->Emit("/x", "com.orrery.test.Noise", "Tick", {}, target)); });
  EXPECT_EQ(asker.count(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return asker.count() == 1; }, 3 * kLimit));
}

TEST(BusIdleTest, AgreeingConditionEndsTheWait) {
  runtime::SetIdleLimit(300ms);
  auto ch = runtime::GracefulExit();
  auto v = ch->ReceiveFor(5s);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
}

TEST(BusIdleTest, SharedConnectionsAreReusedWhileOpen) {
  auto session = PrivateBus::Start(PrivateBus::Kind::kSession);
  auto system = PrivateBus::Start(PrivateBus::Kind::kSystem);
  test::ScopedEnv s("DBUS_SESSION_BUS_ADDRESS", session->Address());
  test::ScopedEnv y("DBUS_SYSTEM_BUS_ADDRESS", system->Address());
  for (auto* get : {&SessionBus, &SystemBus}) {
    auto first = get();
    ASSERT_TRUE(first) << first.error().Text();
    auto again = get();
    ASSERT_TRUE(again);
    EXPECT_EQ(first->get(), again->get());
    (*first)->Close();
    auto reopened = get();
    ASSERT_TRUE(reopened) << reopened.error().Text();
    EXPECT_NE(first->get(), reopened->get());
    EXPECT_TRUE((*reopened)->IsOpen());
  }
}

TEST(BusIdleTest, SharedConnectionFailsWithoutABus) {
  test::TempDir dir;
  test::ScopedEnv s("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/none");
  // Whatever an earlier test cached is closed by now or points elsewhere;
  // a fresh open must fail and report why.
  auto c = Connection::Open(Connection::Kind::kSession);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("open session bus"), std::string::npos) << c.error().Text();
}

}  // namespace
}  // namespace orrery::bus
