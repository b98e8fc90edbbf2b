/*
 * Exercises the runtime with real threads and real time: channel, worker pool, crash guard, event
 * loop, ticker, thread names and idle exit. Where something must happen, the tests poll with a
 * generous deadline; where something must not happen, they sleep briefly and look again. The loop,
 * the pool and the idle limit are shared by the whole process, so the tests that change the limit
 * set it back at the end.
 */
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/guard.h"
#include "runtime/idle.h"
#include "runtime/loop.h"
#include "runtime/workers.h"
#include "test_util.h"

namespace orrery::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedSendWaitsUntilReceive) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(3);
    sent = true;
  });
  // Gives the thread time to reach Send. With 1 and 2 filling both places, it must still be
  // waiting there until the first Receive makes room.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  // The channel is empty but open, so this nullopt comes from the timeout and not from a close.
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
}

TEST(Channel, CloseWakesWaitersAndDrains) {
  Channel<int> ch(1);
  ch.Send(7);
  std::thread blocked_sender([&] { EXPECT_FALSE(ch.Send(8)); });
  std::this_thread::sleep_for(20ms);
  // Close makes the waiting Send return false and 8 is dropped, but the 7 accepted earlier can
  // still be received. Only after that does Receive report the end with nullopt.
  ch.Close();
  blocked_sender.join();
  EXPECT_EQ(ch.Receive(), 7);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.Send(9));
}

TEST(Workers, ManyBlockingTasksRunAtOnce) {
  // Tasks that wait for each other only finish if the pool grows on demand.
  constexpr int kTasks = 64;
  // The latch opens only when all 64 tasks are running together, which works because 64 is below
  // kMaxWorkers (128).
  std::latch all(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    Go("test task panic:", [&] {
      all.arrive_and_wait();
      ++done;
    });
  }
  EXPECT_TRUE(test::WaitUntil([&] { return done == kTasks; }, 10s));
}

TEST(Workers, GuardEndsOnlyTheFailingTask) {
  testing::internal::CaptureStdout();
  std::atomic<bool> after{false};
  Go("TaskDealing fail err=", [] { throw std::runtime_error("boom"); });
  Go("other:", [&] { after = true; });
  EXPECT_TRUE(test::WaitUntil([&] { return after.load(); }, 5s));
  // Called directly, Guard runs the function on this thread and returns false when it threw. A
  // normal return gives true and prints nothing, which the last check relies on.
  EXPECT_FALSE(Guard("DoClear  fail err=", [] { throw std::logic_error("bad"); }));
  EXPECT_TRUE(Guard("direct guard:", [] {}));
  // The second task having run does not show that the first has finished printing, as they may be
  // on different workers.
  std::this_thread::sleep_for(50ms);
  auto out = testing::internal::GetCapturedStdout();
  // "<guard text><exception>,trace=<stack>", the stack one frame per line.
  EXPECT_NE(out.find("TaskDealing fail err=boom,trace="), std::string::npos) << out;
  EXPECT_NE(out.find("DoClear  fail err=bad,trace="), std::string::npos) << out;
  EXPECT_EQ(out.find("direct guard:"), std::string::npos) << out;
}

TEST(EventLoop, PostRunsInOrderOnTheLoopThread) {
  auto& loop = EventLoop::Main();
  EXPECT_FALSE(loop.InLoopThread());
  std::vector<int> seen;
  // seen needs no lock: the loop thread alone appends to it, and this thread reads it only after
  // Call has returned.
  for (int i = 0; i < 100; ++i) loop.Post([&seen, i] { seen.push_back(i); });
  // Queued behind the 100 posts, so its return also proves that they have all run.
  bool on_loop = loop.Call([&] { return loop.InLoopThread(); });
  EXPECT_TRUE(on_loop);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  // Call from the loop thread itself runs at once instead of deadlocking.
  EXPECT_EQ(loop.Call([&] { return loop.Call([] { return 5; }); }), 5);
}

TEST(EventLoop, TickerStartsTasksUntilStopped) {
  std::atomic<int> ticks{0};
  auto ticker = std::make_unique<Ticker>(10ms, "ticker panic:", [&] { ++ticks; });
  EXPECT_TRUE(test::WaitUntil([&] { return ticks >= 3; }, 5s));
  ticker->Stop();
  EventLoop::Main().Call([] { return 0; });  // the stop has been applied
  // Tasks started before the stop may still be on their way through the pool; let them count
  // before taking the reference value.
  std::this_thread::sleep_for(50ms);
  int after_stop = ticks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, after_stop);
}

// A tick whose due predicate answers no starts no task; the predicate runs
// on the loop thread at every tick.
TEST(EventLoop, TickerStartsTaskOnlyWhenDue) {
  for (bool due : {false, true}) {
    SCOPED_TRACE(due);
    std::atomic<int> asked{0}, ran{0};
    std::atomic<bool> asked_off_loop{false};
    Ticker ticker(
        10ms, "ticker panic:", [&] { ++ran; },
        [&] {
          if (!EventLoop::Main().InLoopThread()) asked_off_loop = true;
          ++asked;
          return due;
        });
    EXPECT_TRUE(test::WaitUntil([&] { return asked >= 5; }, 5s));
    ticker.Stop();
    // Waits until the stop has been applied, so the predicate and the locals it captures are no
    // longer used by the loop.
    EventLoop::Main().Call([] { return 0; });
    if (due) {
      // asked rises before the task is started, and a worker runs it later still, so the runs are
      // waited for, and four are enough for the five ticks asked.
      EXPECT_TRUE(test::WaitUntil([&] { return ran >= 4; }, 5s));
    } else {
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(ran, 0);
    }
    EXPECT_FALSE(asked_off_loop);
  }
}

// The kernel ends comm with a newline, so the expected names below carry one too.
std::string ThreadName(pid_t tid) {
  return test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
}

// Pool threads are "worker"; a task may name its thread for as long as it
// runs, after which the thread is "worker" again.
TEST(Workers, ThreadsAreNamedAndATaskNameLastsForTheTask) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> release{false};
  std::string before, during;
  Go("test task panic:", [&] {
    before = ThreadName(::gettid());
    NameThread("a-long-task-name-cut");
    during = ThreadName(::gettid());
    // Stored last: once the test sees a nonzero tid, both strings are complete and can be read
    // without a lock.
    tid = ::gettid();
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return tid != 0; }, 5s));
  EXPECT_EQ(before, "worker\n");
  EXPECT_EQ(during, "a-long-task-nam\n");  // 15 bytes are kept
  release = true;
  // The worker stays alive for kWorkerIdleExit after its task, so its comm entry is still there to
  // read.
  EXPECT_TRUE(test::WaitUntil([&] { return ThreadName(tid) == "worker\n"; }, 5s))
      << ThreadName(tid);
}

TEST(Idle, ConditionAskedOncePerIdlePeriod) {
  SetIdleLimit(100ms);
  std::atomic<int> asked{0};
  std::atomic<bool> allow{false};
  auto ch = GracefulExit([&] {
    ++asked;
    return allow.load();
  });
  EXPECT_TRUE(test::WaitUntil([&] { return asked == 1; }, 5s));
  // More than three limits of 100 ms pass here, enough to expose a condition that is asked
  // repeatedly.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(asked, 1);  // no activity: not asked again
  // Set before the activity mark, so the question at the end of the new idle period gets true.
  allow = true;
  MarkActivity();  // a new idle period starts
  auto v = ch->ReceiveFor(5s);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(asked, 2);
  SetIdleLimit(kIdleLimit);
}

// The marks go on until about 500 ms and the 300 ms limit then runs out, so the end comes at about
// 800 ms; 750 ms leaves some tolerance. Without the marks it would come at about 300 ms.
TEST(Idle, ActivityPostponesTheEnd) {
  SetIdleLimit(300ms);
  auto start = std::chrono::steady_clock::now();
  auto ch = GracefulExit();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    MarkActivity();
  }
  EXPECT_EQ(ch->ReceiveFor(5s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
  SetIdleLimit(kIdleLimit);
}

}  // namespace
}  // namespace orrery::runtime
