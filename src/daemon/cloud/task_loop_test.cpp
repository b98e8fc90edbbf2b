#include "cloud/task_loop.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/cloud_test_util.h"
#include "cloud/switcher.h"
#include "net/errno.h"
#include "test_util.h"

namespace orrery::cloud {
namespace {

using namespace std::chrono_literals;
using testing::SettingsRoot;

// The cloud service as the loop sees it, with a real switch record and
// scripted answers for the server-facing steps.
class Target : public TaskTarget {
 public:
  explicit Target(const std::string& home) : switcher_(home, [] { return "nx"; }) {}

  bool SessionExpired() override { return expired.load(); }
  Result<> PullMsg() override {
    pulls.fetch_add(1);
    std::lock_guard lock(mu_);
    if (pull_results.empty()) return Fail(errno_::ErrRecordNotExist);
    auto r = pull_results.front();
    pull_results.pop_front();
    return r;
  }
  Result<> RefreshWhiteList() override {
    whitelist_refreshes.fetch_add(1);
    if (whitelist_fails) return Fail(errno_::ErrNetworkFail);
    return {};
  }
  void RefreshSwitcher() override { switcher_refreshes.fetch_add(1); }
  void SessionClear() override { clears.fetch_add(1); }
  Switcher& Switches() override { return switcher_; }
  void SetLastSyncTm(std::int64_t v) override {
    std::lock_guard lock(mu_);
    if (v != last_sync_) announced.push_back(v);
    last_sync_ = v;
  }
  Result<> EmitLoginStatus(std::int32_t status) override {
    std::lock_guard lock(mu_);
    statuses.push_back(status);
    return {};
  }

  std::vector<std::int64_t> Announced() {
    std::lock_guard lock(mu_);
    return announced;
  }
  std::vector<std::int32_t> Statuses() {
    std::lock_guard lock(mu_);
    return statuses;
  }
  void QueuePull(Result<> r) {
    std::lock_guard lock(mu_);
    pull_results.push_back(std::move(r));
  }

  std::atomic<bool> expired{false};
  std::atomic<bool> whitelist_fails{false};
  std::atomic<int> pulls{0}, whitelist_refreshes{0}, switcher_refreshes{0}, clears{0};

 private:
  std::mutex mu_;
  std::deque<Result<>> pull_results;
  std::vector<std::int64_t> announced;
  std::vector<std::int32_t> statuses;
  std::int64_t last_sync_ = 0;
  Switcher switcher_;
};

class TaskLoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<TaskLoop> MakeLoop(TaskLoop::Units units = {}) {
    TaskLoop::Options o;
    o.units = units;
    o.channel = &channel_;
    o.cache_dir = home_.path() + "/cache";
    auto loop = TaskLoop::Create(target_, o);
    loop->InitBackendCfg();
    return loop;
  }
  std::vector<core::MsgSt> Posted() {
    std::vector<core::MsgSt> out;
    while (auto m = channel_.ReceiveFor(0ms)) out.push_back(std::move(*m));
    return out;
  }
  // Types posted so far, in order.
  std::vector<int> PostedTypes() {
    std::vector<int> out;
    for (const auto& m : Posted()) out.push_back(m.IType);
    return out;
  }

  SettingsRoot settings_;
  test::TempDir home_;
  runtime::Channel<core::MsgSt> channel_{core::kTaskChannelCapacity};
  Target target_{home_.path()};
};

TEST_F(TaskLoopTest, PullsPostTheLastSyncTimeEveryFifteenMinutesOfPulling) {
  // MsgPullCycle is 60 s: the 14th tick is the first whose count covers 900 s.
  struct Case {
    const char* name;
    std::map<int, std::string> events;  // tick -> "net", "none" or "expired"
    std::vector<int> posts;             // ticks that post MsgLastSyncTime
  } cases[] = {
      {"all succeed", {}, {14, 28}},
      {"nothing to pull counts as success", {{14, "none"}, {28, "none"}}, {14, 28}},
      {"a failed pull counts but does not post", {{14, "net"}}, {15, 29}},
      {"an expired session counts but does not post", {{14, "expired"}, {15, "expired"}}, {16, 30}},
  };
  for (const auto& c : cases) {
    auto loop = MakeLoop();
    std::vector<int> posts;
    for (int tick = 1; tick <= 30; ++tick) {
      auto ev = c.events.count(tick) ? c.events.at(tick) : "";
      target_.expired = ev == "expired";
      if (ev == "net")
        target_.QueuePull(Fail(errno_::ErrNetworkFail));
      else if (ev == "none")
        target_.QueuePull(Fail(errno_::ErrRecordNotExist));
      else
        target_.QueuePull({});
      loop->PullTask();
      for (const auto& m : Posted()) {
        ASSERT_EQ(m.IType, core::MsgLastSyncTime);
        EXPECT_GT(std::get<std::int64_t>(m.Data), 1'600'000'000);
        posts.push_back(tick);
      }
    }
    target_.expired = false;
    EXPECT_EQ(posts, c.posts) << c.name;
  }
}

TEST_F(TaskLoopTest, WhiteListTaskRefreshesThenRestartsTheCycles) {
  auto loop = MakeLoop();
  target_.expired = true;
  loop->WhiteListTask();
  EXPECT_EQ(target_.whitelist_refreshes, 0);

  target_.expired = false;
  target_.whitelist_fails = true;
  loop->WhiteListTask();
  EXPECT_EQ(target_.whitelist_refreshes, 1);
  EXPECT_EQ(target_.switcher_refreshes, 0);
  EXPECT_TRUE(Posted().empty());

  target_.whitelist_fails = false;
  loop->WhiteListTask();
  EXPECT_EQ(target_.switcher_refreshes, 1);
  EXPECT_EQ(PostedTypes(), std::vector<int>{core::MsgBackendCfg});
}

// MsgBackendCfg restarts the pull cycle: the next pull comes one full cycle
// after the message, not at the tick the old cycle had planned. Pulls are
// 60 units of 50 ms apart (3 s); the message is handled at 2 s, so the old
// cycle's tick at 3 s must not come and the next pull comes at about 5 s.
// (A late timer can only make the first check pass more easily, never fail.)
TEST_F(TaskLoopTest, BackendCfgRestartsThePullCycle) {
  auto loop = MakeLoop({.second = 50ms, .minute = 1h, .hour = 1h});
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(target_.pulls, 0);
  loop->OnMsgDeal({core::MsgBackendCfg, {}});
  std::this_thread::sleep_for(2s);  // 4 s after start: past the old cycle's tick
  EXPECT_EQ(target_.pulls, 0) << "the old cycle's tick came after the restart";
  EXPECT_TRUE(test::WaitUntil([&] { return target_.pulls >= 1; }, 10s));
  loop->Stop();
}

TEST_F(TaskLoopTest, LastSyncTimeNeedsTheMainSwitchAndAPositiveTime) {
  auto loop = MakeLoop();
  const std::string file = SwitcherFilePath(home_.path(), "nx");

  loop->OnMsgDeal({core::MsgLastSyncTime, std::int64_t{100}});
  EXPECT_TRUE(target_.Announced().empty()) << "main switch off";
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(target_.Switches().Enable("enabled", true));
  for (core::MsgData bad : {core::MsgData{std::int64_t{0}}, core::MsgData{std::int64_t{-5}},
                            core::MsgData{std::string("100")}, core::MsgData{}}) {
    loop->OnMsgDeal({core::MsgLastSyncTime, bad});
  }
  EXPECT_TRUE(target_.Announced().empty());
  EXPECT_EQ(target_.Switches().LastSyncTm(), 0);

  loop->OnMsgDeal({core::MsgLastSyncTime, std::int64_t{100}});
  loop->OnMsgDeal({core::MsgLastSyncTime, std::int64_t{100}});
  loop->OnMsgDeal({core::MsgLastSyncTime, std::int64_t{200}});
  EXPECT_EQ(target_.Announced(), (std::vector<std::int64_t>{100, 200}));
  EXPECT_EQ(target_.Switches().LastSyncTm(), 200);
  EXPECT_NE(test::ReadFile(file).find("\"lastSyncTime\":200"), std::string::npos);

  // An equal value is not announced but still written.
  std::filesystem::remove(file);
  loop->OnMsgDeal({core::MsgLastSyncTime, std::int64_t{200}});
  EXPECT_EQ(target_.Announced().size(), 2u);
  EXPECT_NE(test::ReadFile(file).find("\"lastSyncTime\":200"), std::string::npos);
}

TEST_F(TaskLoopTest, MessagesOfEachType) {
  auto loop = MakeLoop();

  loop->OnMsgDeal({core::MsgSessionClear, std::string("token")});
  EXPECT_EQ(target_.clears, 1);

  loop->OnMsgDeal({core::MsgRefreshSwitcher, std::string("nx")});
  loop->OnMsgDeal({core::MsgRefreshSwitcher, std::string()});
  loop->OnMsgDeal({core::MsgRefreshSwitcher, std::int64_t{1}});
  EXPECT_EQ(target_.Statuses(), std::vector<std::int32_t>{4});

  // Unknown types change nothing.
  for (int type : {0, 2, 7, -1}) loop->OnMsgDeal({type, std::string("x")});
  EXPECT_EQ(target_.clears, 1);
  EXPECT_EQ(target_.pulls, 0);
  EXPECT_TRUE(Posted().empty());

  loop->OnMsgDeal({core::MsgBackendCfg, {}});
  EXPECT_EQ(loop->Item().MsgPullSec, 60);
  EXPECT_EQ(loop->Item().SyncCycleMin, 60);
}

TEST_F(TaskLoopTest, LoginSuccessPullsAndRecordsActivity) {
  auto loop = MakeLoop();
  struct Case {
    const char* name;
    core::MsgData data;
    std::optional<Result<>> pull;  // nullopt: no pull expected
    std::vector<int> posts;
  } cases[] = {
      {"pull ok", std::string("nx"), Result<>{}, {core::MsgBackendCfg, core::MsgLastSyncTime}},
      {"nothing to pull",
       std::string("nx"),
       Result<>(Fail(errno_::ErrRecordNotExist)),
       {core::MsgBackendCfg, core::MsgLastSyncTime}},
      {"pull failed",
       std::string("nx"),
       Result<>(Fail(errno_::ErrNetworkFail)),
       {core::MsgBackendCfg}},
      {"empty id", std::string(), std::nullopt, {}},
      {"not text", std::int64_t{3}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const int pulls_before = target_.pulls;
    if (c.pull) target_.QueuePull(*c.pull);
    loop->OnMsgDeal({core::MsgLoginSucc, c.data});
    // The follow-up runs as a task of its own.
    std::vector<int> types;
    test::WaitUntil(
        [&] {
          for (int t : PostedTypes()) types.push_back(t);
          return types.size() >= c.posts.size() && (!c.pull || target_.pulls > pulls_before);
        },
        5s);
    std::this_thread::sleep_for(20ms);
    for (int t : PostedTypes()) types.push_back(t);
    EXPECT_EQ(types, c.posts) << c.name;
    EXPECT_EQ(target_.pulls - pulls_before, c.pull ? 1 : 0) << c.name;
  }
}

TEST(TaskLoopCycles, MissingOrNonPositiveSettingsFallBack) {
  SettingsRoot settings("", "ClearCycle = -1\nWhiteListCycle = 0\nMsgPullCycle = soon\n");
  EXPECT_EQ(MsgPullCycle(), kDefaultMsgPullSec);
  EXPECT_EQ(WhiteListCycle(), kDefaultWhiteListMin);
  EXPECT_EQ(ClearCycle(), kDefaultClearHours);

  test::TempDir home;
  Target target(home.path());
  runtime::Channel<core::MsgSt> channel(10);
  TaskLoop::Options options;
  options.channel = &channel;
  options.cache_dir = home.path() + "/c";
  auto loop = TaskLoop::Create(target, options);
  loop->InitBackendCfg();
  EXPECT_EQ(loop->Item().MsgPullSec, kDefaultMsgPullSec);
  EXPECT_EQ(loop->Item().SyncCycleMin, kDefaultWhiteListMin);
}

TEST_F(TaskLoopTest, TheLoopCleansFirstThenServesTicksAndMessages) {
  const std::string stale = home_.Write("cache/old.1", "x");  // stamped at the start of the epoch
  // Short units: a pull every 60 ms, a whitelist refresh every 60 ms.
  auto loop = MakeLoop({.second = 1ms, .minute = 1ms, .hour = 1h});
  loop->TaskDealing();
  EXPECT_TRUE(test::WaitUntil([&] { return !std::filesystem::exists(stale); }, 5s));

  channel_.Send({core::MsgRefreshSwitcher, std::string("nx")});
  channel_.Send({core::MsgSessionClear, std::string("t")});
  EXPECT_TRUE(
      test::WaitUntil([&] { return target_.clears == 1 && !target_.Statuses().empty(); }, 5s));

  EXPECT_TRUE(
      test::WaitUntil([&] { return target_.pulls >= 2 && target_.switcher_refreshes >= 1; }, 10s));
  loop->Stop();
}

// Stop wakes the loop's wait at once (the loop waits without a time limit):
// a message posted after Stop stays on the channel for whoever consumes it
// next, and a later loop on the same channel serves it.
TEST_F(TaskLoopTest, StopEndsTheWaitAndALaterLoopServesTheChannel) {
  auto first = MakeLoop();
  first->TaskDealing();
  first->Stop();
  // The stop message has been taken by the first loop, which has ended.
  ASSERT_TRUE(test::WaitUntil([&] { return channel_.Size() == 0; }, 5s));
  channel_.Send({core::MsgRefreshSwitcher, std::string("nx")});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(channel_.Size(), 1u) << "a stopped loop took a message";
  EXPECT_TRUE(target_.Statuses().empty());

  auto second = MakeLoop();
  second->TaskDealing();
  EXPECT_TRUE(test::WaitUntil([&] { return target_.Statuses() == std::vector<int32_t>{4}; }, 5s));
  second->Stop();
  // A loop that never started sends no stop message.
  auto idle = MakeLoop();
  idle->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return channel_.Size() == 0; }, 5s));
}

}  // namespace
}  // namespace orrery::cloud
