// The cloud service's background loop. Three tickers (message pull,
// whitelist refresh, cache cleaning) and the process-wide task channel feed
// it; every tick and every message is handled in a task of its own under a
// crash guard, so handlers run concurrently and finish in any order.
//
// Cycles come from the settings file. A cycle that is missing, zero or
// negative there is replaced by the packaged default (kDefault* below) and a
// warning is logged, because a ticker needs a positive period and a cleaning
// age of zero or less would delete every cached file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "core/task_channel.h"
#include "runtime/channel.h"
#include "runtime/loop.h"

namespace orrery::cloud {

class Switcher;

inline constexpr std::int64_t kDefaultMsgPullSec = 300;
inline constexpr std::int64_t kDefaultWhiteListMin = 60;
inline constexpr std::int64_t kDefaultClearHours = 24;

// A pull posts MsgLastSyncTime once the pulls since the last post cover
// this many seconds.
inline constexpr std::int64_t kLastSyncPostSec = 15 * 60;

// Guard texts of the loop's tasks.
inline constexpr const char* kGuardLoop = "TaskDealing fail err=";
inline constexpr const char* kGuardPull = "DoClear  call TickerMsgPullSec err=";
inline constexpr const char* kGuardWhiteList = "DoClear  call TickerSyncSvcCycleMin err=";
inline constexpr const char* kGuardClear = "DoClear  fail err=";
inline constexpr const char* kGuardMsg = "onMsgDeal  fail err=";
inline constexpr const char* kGuardLoginSucc = "onMsgDeal call MsgLoginSucc fail err=";

// What the loop needs of the cloud service.
class TaskTarget {
 public:
  virtual ~TaskTarget() = default;
  // True while there is no usable session; pull and whitelist tasks then
  // do nothing.
  virtual bool SessionExpired() = 0;
  // Fetches and distributes the server's messages; ErrRecordNotExist when
  // there are none.
  virtual Result<> PullMsg() = 0;
  virtual Result<> RefreshWhiteList() = 0;
  virtual void RefreshSwitcher() = 0;
  // The sign-out sequence (MsgSessionClear).
  virtual void SessionClear() = 0;
  virtual Switcher& Switches() = 0;
  // Sets the LastSyncTime property, announcing it when the value changes.
  virtual void SetLastSyncTm(std::int64_t unix_seconds) = 0;
  virtual Result<> EmitLoginStatus(std::int32_t status) = 0;
};

struct BackendCfgItem {
  std::int64_t MsgPullSec = 0;    // seconds between message pulls
  std::int64_t SyncCycleMin = 0;  // minutes between whitelist refreshes
};

// The cycle settings with the fallbacks applied.
std::int64_t MsgPullCycle();
std::int64_t WhiteListCycle();
std::int64_t ClearCycle();

class TaskLoop : public std::enable_shared_from_this<TaskLoop> {
 public:
  // Length of the cycle units; tests shorten them.
  struct Units {
    std::chrono::microseconds second = std::chrono::seconds(1);
    std::chrono::microseconds minute = std::chrono::minutes(1);
    std::chrono::microseconds hour = std::chrono::hours(1);
  };
  struct Options {
    Units units;
    // The channel consumed and posted to; the process-wide one by default.
    runtime::Channel<core::MsgSt>* channel = nullptr;
    // Where cached downloads live; TernCloudCacheDir() by default.
    std::string cache_dir;
  };

  // target must outlive every task of the loop.
  static std::shared_ptr<TaskLoop> Create(TaskTarget& target, Options options);
  static std::shared_ptr<TaskLoop> Create(TaskTarget& target) { return Create(target, Options{}); }
  ~TaskLoop();

  // Reads the pull and whitelist cycles and starts their tickers.
  void InitBackendCfg();
  // Starts the clear ticker and the loop task and returns at once. The loop
  // runs one cleaning pass, then hands every message to OnMsgDeal in a task
  // of its own until the channel is closed or Stop is called (the daemon
  // does neither).
  void TaskDealing();

  // Ends the loop task (a stop message wakes its wait) and stops every
  // ticker, then waits (at most kStopWait) until neither the loop task nor
  // any other task of the loop is still using the channel or the target;
  // tasks that start later do nothing. The daemon
  // never calls it (its loop runs for the life of the process); tests do,
  // so that one process can run several loops one after another and the
  // target can go once Stop returns.
  void Stop();
  static constexpr std::chrono::seconds kStopWait{60};

  // The single steps, as the tickers and the loop run them.
  void PullTask();
  void WhiteListTask();
  void ClearTask();
  void OnMsgDeal(const core::MsgSt& msg);

  BackendCfgItem Item() const;
  std::int64_t PullCounter() const { return pull_counter_.load(); }

 private:
  TaskLoop(TaskTarget& target, Options options);
  void Post(int type, core::MsgData data);
  // Marks a task that uses the target as running; false once stopped (the
  // task then does nothing). Each true is paired with Leave.
  bool Enter();
  void Leave();
  struct Active;
  // Replaces both service tickers, restarting their cycles now.
  void RestartTickersLocked();
  std::unique_ptr<runtime::Ticker> MakeTicker(std::int64_t count, std::chrono::microseconds unit,
                                              const char* guard, void (TaskLoop::*step)());

  // Type of the message with which Stop wakes the loop's wait; its data is
  // the loop's id. Never posted by anything else.
  static constexpr int kMsgStopLoop = -1;

  const std::int64_t id_;
  TaskTarget& target_;
  const Options options_;
  runtime::Channel<core::MsgSt>& channel_;
  std::atomic<std::int64_t> pull_counter_{1};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_sent_{false};  // Stop put a stop message on the channel
  std::mutex active_mu_;
  std::condition_variable active_cv_;
  int active_ = 0;  // tasks using the target, guarded by active_mu_

  mutable std::mutex cfg_mu_;
  BackendCfgItem item_;                                         // guarded by cfg_mu_
  std::unique_ptr<runtime::Ticker> ticker_msg_pull_sec_;        // guarded by cfg_mu_
  std::unique_ptr<runtime::Ticker> ticker_sync_svc_cycle_min_;  // guarded by cfg_mu_
  std::unique_ptr<runtime::Ticker> clear_ticker_;               // guarded by cfg_mu_
};

}  // namespace orrery::cloud
