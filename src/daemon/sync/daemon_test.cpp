// The sync service's schedule and login-state reactions against real peers:
// a private session bus, a real keyring, devcloud and the S3 server behind
// the signature check, a settings daemon on the bus. The whole daemon runs
// end to end in tests/e2e; here the parts that need a hand on the clock or
// on the account service's name.
#include "sync/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "keyring_fixture.h"
#include "sync/standin_test_util.h"
#include "sync/storage/cloud.h"
#include "sync/storage/storage_test_util.h"
#include "test_util.h"

namespace orrery::sync {
namespace {

using namespace std::chrono_literals;
using storage::testing::FixedTokens;
using storage::testing::World;
using storage::testing::WorldSuite;
using sync::testing_support::Standin;
using Clock = std::chrono::steady_clock;

TEST(TriggerQueues, QueuedEntriesComeFirstAndAFullQueueWaits) {
  TriggerQueues q;
  for (std::size_t i = 0; i < kTriggerQueueDepth; ++i) q.Put(Trigger::kQuick);
  std::atomic<bool> put{false};
  std::thread extra([&] {
    q.Put(Trigger::kQuick);
    put = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(put) << "an eleventh entry waits while the queue is full";
  EXPECT_EQ(q.Pending(Trigger::kQuick), kTriggerQueueDepth);
  EXPECT_EQ(q.Wait(1h), Trigger::kQuick);
  extra.join();
  EXPECT_TRUE(put);
  for (std::size_t i = 0; i < kTriggerQueueDepth; ++i) EXPECT_EQ(q.Wait(1h), Trigger::kQuick);
  EXPECT_EQ(q.Pending(Trigger::kQuick), 0u);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    q.Close();
  });
  EXPECT_EQ(q.Wait(1h), std::nullopt);
  closer.join();
  q.Put(Trigger::kLogin);  // returns at once once closed
  EXPECT_EQ(q.Pending(Trigger::kLogin), 0u);
}

TEST(TriggerQueues, PeriodTicksMissedDuringARunCollapseIntoOne) {
  TriggerQueues q;
  const auto period = 100ms;
  EXPECT_EQ(q.Wait(period), Trigger::kPeriod);
  // A "run" that spans three ticks.
  std::this_thread::sleep_for(3 * period + 30ms);
  const auto t0 = Clock::now();
  EXPECT_EQ(q.Wait(period), Trigger::kPeriod);
  const auto collapsed = Clock::now() - t0;
  EXPECT_EQ(q.Wait(period), Trigger::kPeriod);
  const auto next = Clock::now() - t0;
  // The missed ticks give one tick at once; the next one keeps the grid.
  EXPECT_LT(collapsed, period / 2);
  EXPECT_GE(next, period / 2);
}

TEST(TimerPeriod, TheOptionSelectsThePeriod) {
  const struct {
    std::int64_t option;
    std::chrono::seconds want;
  } cases[] = {{0, 900s}, {60, 60s}, {1, 1s}, {-5, 900s}, {INT64_MAX, 315360000s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(TimerPeriod(c.option, kDefaultPeriod), c.want);
  }
}

class SyncDaemonTest : public WorldSuite<> {
 protected:
  void SetUp() override {
    ForgetGaps();
    keyring_ = test::Keyring::Start();
    auto c = bus::Connection::Open(bus::Connection::Kind::kSession);
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = *c;
    auto w = bus::Connection::Open(bus::Connection::Kind::kSession);
    ASSERT_TRUE(w) << w.error().Text();
    watcher_ = *w;
    uid_ = next_uid_++;
    tokens_ = world_->SignIn("sync-" + std::to_string(uid_), uid_);
    {
      std::unique_lock lock(session::SessionLock());
      sess_.UID = std::to_string(uid_);
      sess_.NexusID = "nexus-" + std::to_string(uid_);
      sess_.Region = "CN";
    }
    cloud_ = std::make_shared<storage::CloudConnector>();
    triggers_ = std::make_shared<TriggerQueues>();

    Daemon::Options o;
    o.home = home_.path();
    o.login_delay = 50ms;
    o.tokens = tokens_.get();
    o.triggers = triggers_;
    o.manager.home = home_.path();
    o.manager.session_bus = [this]() -> Result<bus::ConnPtr> { return conn_; };
    o.manager.connect = [this] { return cloud_->Connect(tokens_.get(), "hw-1"); };
    hardware::Hardware hw;
    hw.ID = "hw-1";
    daemon_ = std::make_unique<Daemon>(conn_, hw, sess_, o);
    ASSERT_TRUE(daemon_->Export());

    // Every State the service announces, in order.
    auto slot = watcher_->AddMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path='/com/orrery/sync/Daemon'",
        [this](const bus::Message& m) {
          auto changed = m.args.size() >= 2 ? m.args[1].AsMap() : std::nullopt;
          if (!changed || !changed->contains("State")) return;
          auto s = bus::FromValue<State>(changed->at("State"));
          if (!s) return;
          std::lock_guard lock(mu_);
          states_.push_back(*s);
        });
    ASSERT_TRUE(slot) << slot.error().Text();
    slot_ = std::move(*slot);

    standin_ = std::make_unique<Standin>();
    standin_->Serve("dock", R"({"version":"1.0","icon_size":48,"position":"bottom"})");
    ASSERT_TRUE(daemon_->core()->Register("dock", {standin_->Name(), Standin::Path("dock")}));
  }

  void TearDown() override {
    triggers_->Close();
    if (timer_.joinable()) timer_.join();
    daemon_.reset();
    slot_.Reset();
    standin_.reset();
    watcher_.reset();
    conn_.reset();
    keyring_.reset();
  }

  void StartTimer() {
    timer_ = std::thread([this] { daemon_->StartTimer(0); });
  }
  int Runs() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : states_) n += std::get<0>(s) == 100;
    return n;
  }
  State LastAnnounced() {
    std::lock_guard lock(mu_);
    return states_.empty() ? State{-1, ""} : states_.back();
  }
  // Waits until pred holds (at most 20 s).
  static bool Eventually(const std::function<bool()>& pred) {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  static std::int64_t next_uid_;
  test::TempDir home_;
  std::unique_ptr<test::Keyring> keyring_;
  bus::ConnPtr conn_, watcher_;
  bus::Slot slot_;
  std::int64_t uid_ = 0;
  std::unique_ptr<FixedTokens> tokens_;
  session::SessionData sess_;
  std::shared_ptr<storage::CloudConnector> cloud_;
  std::shared_ptr<TriggerQueues> triggers_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Standin> standin_;
  std::thread timer_;
  std::mutex mu_;
  std::vector<State> states_;
};

std::int64_t SyncDaemonTest::next_uid_ = 8101;

TEST_F(SyncDaemonTest, MasterSwitchOffThenTwoQuickTriggersMakeOneRun) {
  StartTimer();
  // A new account's switches are off: the run announces 100 then 200 and
  // neither sets the time nor records a gap.
  triggers_->Put(Trigger::kQuick);
  ASSERT_TRUE(Eventually([&] {
    return Runs() == 1 && LastAnnounced() == State{200, "Synchronized"};
  }));
  EXPECT_EQ(daemon_->LastSyncTime(), 0);

  ASSERT_TRUE(daemon_->SwitcherSet("dock", true).name.empty());
  // Turning the master switch on queues a quick run, which is not held back
  // by a gap; a second quick trigger right after it is.
  ASSERT_TRUE(daemon_->SwitcherSet("enabled", true).name.empty());
  daemon_->SendQuickSignal();
  ASSERT_TRUE(Eventually([&] { return daemon_->LastSyncTime() > 0; }));
  ASSERT_TRUE(Eventually([&] { return triggers_->Pending(Trigger::kQuick) == 0; }));
  ASSERT_TRUE(Eventually([&] { return Runs() >= 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(daemon_->GetState(), (State{200, "Synchronized"}));
  EXPECT_EQ(standin_->Sets("dock").size(), 1u);

  std::ifstream f(daemon_->LastSyncTimeFile(uid_));
  std::int64_t saved = 0;
  f >> saved;
  EXPECT_EQ(saved, daemon_->LastSyncTime());
}

TEST_F(SyncDaemonTest, AnAccountOutsideCNIsSkipped) {
  ASSERT_TRUE(daemon_->SwitcherSet("dock", true).name.empty());
  ASSERT_TRUE(daemon_->core()->SwitcherSet("enabled", true));
  for (const char* region : {"HK", "cn", ""}) {
    SCOPED_TRACE(region);
    {
      std::unique_lock lock(session::SessionLock());
      sess_.Region = region;
    }
    daemon_->doSync();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Runs(), 0);
  EXPECT_EQ(daemon_->LastSyncTime(), 0);
  EXPECT_TRUE(standin_->Sets("dock").empty());
}

TEST_F(SyncDaemonTest, LoginStateSignalsWithWrongArgumentsAreIgnored) {
  // The test plays the account service, whose name the watcher's rule names.
  auto account = bus::Connection::Open(bus::Connection::Kind::kSession);
  ASSERT_TRUE(account);
  ASSERT_TRUE((*account)->RequestName("com.orrery.orreryid", 4));
  ASSERT_TRUE(daemon_->Monitor());
  daemon_->InitSyncProp();
  ASSERT_EQ(daemon_->GetState(), (State{200, "Synchronized"}));
  ASSERT_TRUE(Eventually([&] { return LastAnnounced() == State{200, "Synchronized"}; }));
  // A time saved by an earlier run comes back at sign-in.
  home_.Write(".cache/orrery/orrery-sync-daemon/" + std::to_string(uid_) + "_last_sync_time",
              "1765000000");

  auto emit = [&](std::vector<bus::Value> args) {
    ASSERT_TRUE((*account)->Emit("/com/orrery/orreryid", "com.orrery.orreryid", "LoginState",
                                 std::move(args)));
  };
  std::size_t before;
  {
    std::lock_guard lock(mu_);
    before = states_.size();
  }
  emit({});
  emit({bus::Value("1")});
  emit({bus::Value(std::int64_t{2})});
  // Signed out (the cloud service clears the session first): State 0,
  // time 0; the wrong signals before it announced nothing.
  {
    std::unique_lock lock(session::SessionLock());
    sess_.UID.clear();
  }
  emit({bus::Value(std::int32_t{2}), bus::Value("")});
  ASSERT_TRUE(Eventually([&] { return LastAnnounced() == State{0, ""}; }));
  {
    std::lock_guard lock(mu_);
    ASSERT_GT(states_.size(), before);
    EXPECT_EQ(states_[before], (State{0, ""}));
  }
  EXPECT_EQ(daemon_->LastSyncTime(), 0);
  {
    std::unique_lock lock(session::SessionLock());
    sess_.UID = std::to_string(uid_);
  }
  StartTimer();
  // Signed in: State 200, the saved time, and a login run queued.
  emit({bus::Value(std::int32_t{1}), bus::Value("nexus"), bus::Value("uid")});
  ASSERT_TRUE(Eventually([&] { return daemon_->GetState() == State{200, "Synchronized"}; }));
  EXPECT_TRUE(Eventually([&] { return daemon_->LastSyncTime() == 1765000000; }));
  // The login run (master switch off) passes through State 100.
  EXPECT_TRUE(Eventually([&] { return Runs() >= 1; }));
}

}  // namespace
}  // namespace orrery::sync
