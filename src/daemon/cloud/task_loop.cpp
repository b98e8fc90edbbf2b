/*
 * Runs the timed and message-driven work of the cloud service. Tickers call PullTask,
 * WhiteListTask and ClearTask; the first two post their results to the channel, where the task
 * started by TaskDealing receives them and starts an OnMsgDeal task for each message that is not a
 * stop. A whitelist refresh thus leads to MsgBackendCfg, which restarts both service tickers, and
 * a pull to MsgLastSyncTime, which records the time. Cycles and tickers are shared under cfg_mu_,
 * while a count under active_mu_ tells Stop when tasks have ended. Without InitBackendCfg the
 * service tickers start only at the first MsgBackendCfg.
 */
#include "cloud/task_loop.h"

#include <ctime>
#include <variant>

#include "base/config.h"
#include "base/gojson.h"
#include "base/log.h"
#include "base/mask.h"
#include "cloud/cache_clear.h"
#include "cloud/switcher.h"
#include "net/errno.h"
#include "runtime/guard.h"
#include "runtime/workers.h"

namespace orrery::cloud {
namespace {

std::int64_t Positive(std::int64_t value, std::int64_t fallback, const char* key) {
  if (value >= 1) return value;
  LOG_WARN("setting {} is {}, using {} instead", key, value, fallback);
  return fallback;
}

// Longest period a ticker is given; longer cycles would overflow the
// timer's clock arithmetic and could never fire within a session anyway.
constexpr std::chrono::microseconds kMaxPeriod = std::chrono::hours(24 * 365 * 100);

// Converts a cycle to a ticker period between one unit and kMaxPeriod. 300 seconds give
// 300,000,000 us; 1,000,000 hours would be 3.6e15 us, above the cap of about 3.15e15, so the cap
// is returned.
std::chrono::microseconds Period(std::int64_t count, std::chrono::microseconds unit) {
  std::int64_t us = 0;
  if (count < 1) count = 1;
  if (__builtin_mul_overflow(count, unit.count(), &us) || us > kMaxPeriod.count()) {
    return kMaxPeriod;
  }
  return std::chrono::microseconds(us);
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The message's data in a source-like form; a session token is masked.
std::string DescribeData(int type, const core::MsgData& data) {
  if (std::holds_alternative<std::monostate>(data)) return "<nil>";
  if (const auto* s = std::get_if<std::string>(&data)) {
    // An empty token is not masked, so the log still shows that it was empty.
    if (type == core::MsgSessionClear && !s->empty()) return gojson::Quote(kMask);
    return gojson::Quote(*s);
  }
  return std::to_string(std::get<std::int64_t>(data));
}

// The result points into data and must not outlive it; null stands for both an empty string and
// any other type.
const std::string* NonEmptyString(const core::MsgData& data) {
  const auto* s = std::get_if<std::string>(&data);
  return s && !s->empty() ? s : nullptr;
}

}  // namespace

std::int64_t MsgPullCycle() {
  return Positive(config::Get()->TernCloudMsgPullCycle, kDefaultMsgPullSec,
                  "terncloud.MsgPullCycle");
}
std::int64_t WhiteListCycle() {
  return Positive(config::Get()->TernCloudWhiteCycle, kDefaultWhiteListMin,
                  "terncloud.WhiteListCycle");
}
std::int64_t ClearCycle() {
  return Positive(config::Get()->TernCloudClearCycle, kDefaultClearHours, "terncloud.ClearCycle");
}

std::shared_ptr<TaskLoop> TaskLoop::Create(TaskTarget& target, Options options) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required:
  // MakeTicker and TaskDealing obtain their references from it.
  return std::shared_ptr<TaskLoop>(new TaskLoop(target, std::move(options)));
}

namespace {
std::atomic<std::int64_t> g_next_loop_id{1};
}  // namespace

// options_ is declared before channel_, so it is already filled when the channel is chosen from
// it.
TaskLoop::TaskLoop(TaskTarget& target, Options options)
    : id_(g_next_loop_id.fetch_add(1)),
      target_(target),
      options_(std::move(options)),
      channel_(options_.channel ? *options_.channel : core::TaskChannel()) {}

TaskLoop::~TaskLoop() {
  std::lock_guard lock(cfg_mu_);
  ticker_msg_pull_sec_.reset();
  ticker_sync_svc_cycle_min_.reset();
  clear_ticker_.reset();
}

std::unique_ptr<runtime::Ticker> TaskLoop::MakeTicker(std::int64_t count,
                                                      std::chrono::microseconds unit,
                                                      const char* guard, void (TaskLoop::*step)()) {
  // The loop owns its tickers, so a strong reference here would be a cycle that keeps it alive
  // forever. The lock holds the loop only for the length of one step.
  std::weak_ptr<TaskLoop> weak = weak_from_this();
  return std::make_unique<runtime::Ticker>(Period(count, unit), guard, [weak, step] {
    if (auto self = weak.lock()) ((*self).*step)();
  });
}

// The caller holds cfg_mu_. Both old tickers go before new ones are made, so both cycles count
// from this moment; clear_ticker_ keeps its own.
void TaskLoop::RestartTickersLocked() {
  ticker_msg_pull_sec_.reset();
  ticker_sync_svc_cycle_min_.reset();
  ticker_msg_pull_sec_ =
      MakeTicker(item_.MsgPullSec, options_.units.second, kGuardPull, &TaskLoop::PullTask);
  ticker_sync_svc_cycle_min_ = MakeTicker(item_.SyncCycleMin, options_.units.minute,
                                          kGuardWhiteList, &TaskLoop::WhiteListTask);
}

void TaskLoop::InitBackendCfg() {
  std::lock_guard lock(cfg_mu_);
  item_.MsgPullSec = MsgPullCycle();
  item_.SyncCycleMin = WhiteListCycle();
  LOG_DEBUG("InitBackendCfg={{Item:{{MsgPullSec:{} SyncCycleMin:{}}}}}", item_.MsgPullSec,
            item_.SyncCycleMin);
  RestartTickersLocked();
}

BackendCfgItem TaskLoop::Item() const {
  std::lock_guard lock(cfg_mu_);
  return item_;
}

void TaskLoop::Post(int type, core::MsgData data) {
  channel_.Send(core::MsgSt{type, std::move(data)});
}

void TaskLoop::TaskDealing() {
  {
    std::lock_guard lock(cfg_mu_);
    clear_ticker_ =
        MakeTicker(ClearCycle(), options_.units.hour, kGuardClear, &TaskLoop::ClearTask);
  }
  auto self = shared_from_this();
  // The loop task counts as a running task until it has left the channel,
  // so Stop returns only once nothing of the loop touches the channel.
  // Marked started first: a Stop from then on puts its stop message on the
  // channel, and one before Enter leaves the loop unstarted.
  started_.store(true);
  // Counted before the task is launched, so a Stop that follows at once already waits for it.
  if (!Enter()) return;
  runtime::Go(kGuardLoop, [self] {
    struct LeaveAtEnd {
      TaskLoop& loop;
      ~LeaveAtEnd() { loop.Leave(); }
    } leave{*self};
    runtime::NameThread("task-loop");
    // Runs within the loop task itself, so no message is received until this pass is over.
    runtime::Guard(kGuardClear, [&self] { self->ClearTask(); });
    // Drops whatever pulls were counted since InitBackendCfg started the pull ticker.
    self->pull_counter_.store(1);
    // Waits without a time limit: Stop wakes the wait with a stop message
    // (or the channel is closed), so an idle loop never wakes on its own.
    for (;;) {
      auto msg = self->channel_.Receive();
      if (!msg) return;  // closed and drained
      if (msg->IType == kMsgStopLoop) {
        // A stop meant for an earlier loop on the same channel is dropped.
        const auto* id = std::get_if<std::int64_t>(&msg->Data);
        if (id && *id == self->id_) return;
        continue;
      }
      runtime::Go(kGuardMsg, [self, m = std::move(*msg)] { self->OnMsgDeal(m); });
      // Stopped while the channel was full, so without a stop message.
      if (self->stopped_.load() && !self->stop_sent_.load()) return;
    }
  });
}

// Stop sets stopped_ before it takes active_mu_, so a task is either counted when Stop checks
// active_ or sees the flag here and is refused.
bool TaskLoop::Enter() {
  std::lock_guard lock(active_mu_);
  if (stopped_.load()) return false;
  ++active_;
  return true;
}

void TaskLoop::Leave() {
  std::lock_guard lock(active_mu_);
  if (--active_ == 0) active_cv_.notify_all();
}

// Scope guard for Enter and Leave. Users must check entered before touching the target; a refused
// task gives nothing back.
struct TaskLoop::Active {
  explicit Active(TaskLoop& l) : loop(l), entered(l.Enter()) {}
  ~Active() {
    if (entered) loop.Leave();
  }
  TaskLoop& loop;
  const bool entered;
};

// A repeated call sends no second message but still waits. Called from a counted task of this
// loop, it would wait for its own caller until kStopWait runs out.
void TaskLoop::Stop() {
  if (!stopped_.exchange(true) && started_.load()) {
    // A full channel takes no stop message: the loop is taking messages and
    // sees the flag after the next one.
    // Marked first, so the loop never gives up waiting for a message that
    // is on its way.
    stop_sent_.store(true);
    if (!channel_.TrySend(core::MsgSt{kMsgStopLoop, id_})) stop_sent_.store(false);
  }
  {
    std::lock_guard lock(cfg_mu_);
    ticker_msg_pull_sec_.reset();
    ticker_sync_svc_cycle_min_.reset();
    clear_ticker_.reset();
  }
  std::unique_lock lock(active_mu_);
  if (!active_cv_.wait_for(lock, kStopWait, [this] { return active_ == 0; })) {
    LOG_WARN("task loop stopped with {} tasks still running", active_);
  }
}

void TaskLoop::PullTask() {
  Active active(*this);
  if (!active.entered) return;
  // Counted before the session check and the pull, so skipped and failed ticks advance it too. It
  // starts at 1: with a 60 s cycle the 14th tick gives 15 * 60 = 900 and posts. If that pull
  // fails, the next successful one posts instead.
  const std::int64_t count = pull_counter_.fetch_add(1) + 1;
  if (target_.SessionExpired()) return;
  if (auto r = target_.PullMsg(); !r && !r.error().Is(errno_::ErrRecordNotExist)) {
    LOG_ERROR("pull message error:[{}]", r.error().Text());
    return;
  }
  const std::int64_t sec = Item().MsgPullSec;
  std::int64_t covered = 0;
  // An overflowing product counts as covered, since it is certainly beyond the limit.
  if (__builtin_mul_overflow(sec, count, &covered) || covered >= kLastSyncPostSec) {
    pull_counter_.store(1);
    Post(core::MsgLastSyncTime, Now());
  }
}

void TaskLoop::WhiteListTask() {
  Active active(*this);
  if (!active.entered) return;
  LOG_DEBUG("GetBackendCfg do... SyncCycleMin={}", Item().SyncCycleMin);
  if (target_.SessionExpired()) return;
  if (auto r = target_.RefreshWhiteList(); !r) {
    LOG_ERROR("refresh white list error:[{}]", r.error().Text());
    return;
  }
  target_.RefreshSwitcher();
  // The tickers are restarted by the message's handler, not inside this tick. After a failed
  // refresh nothing is posted and the old cycles run on.
  Post(core::MsgBackendCfg, {});
}

void TaskLoop::ClearTask() {
  // The cycle serves twice: as the ticker's period, fixed in TaskDealing, and as the value given
  // to DoClear, obtained anew for each pass.
  DoClear(options_.cache_dir.empty() ? TernCloudCacheDir() : options_.cache_dir, ClearCycle());
}

void TaskLoop::OnMsgDeal(const core::MsgSt& msg) {
  Active active(*this);
  if (!active.entered) return;
  LOG_DEBUG("--- get the MsgSt.IType:[{}] MsgSt.Data:[{}]---", msg.IType,
            DescribeData(msg.IType, msg.Data));
  switch (msg.IType) {
    case core::MsgSessionClear:
      target_.SessionClear();
      return;
    case core::MsgLoginSucc: {
      auto self = shared_from_this();
      runtime::Go(kGuardLoginSucc, [self, data = msg.Data] {
        // The outer handler may have left by now, so this task registers itself; otherwise Stop
        // could return while it still uses the target.
        Active follow_up(*self);
        if (!follow_up.entered || !NonEmptyString(data)) return;
        // Posted ahead of the pull, so the cycles restart even when the pull fails.
        self->Post(core::MsgBackendCfg, {});
        if (auto r = self->target_.PullMsg(); !r && !r.error().Is(errno_::ErrRecordNotExist)) {
          LOG_ERROR("pull message error:[{}]", r.error().Text());
          return;
        }
        self->Post(core::MsgLastSyncTime, Now());
      });
      return;
    }
    case core::MsgLastSyncTime: {
      const auto* v = std::get_if<std::int64_t>(&msg.Data);
      // With the main switch off, the time is neither announced nor written.
      if (!v || *v <= 0 || !target_.Switches().Enabled()) return;
      target_.SetLastSyncTm(*v);
      // Written even when the value equals the previous one, which SetLastSyncTm does not announce
      // again.
      if (auto r = target_.Switches().SetLastSyncTime(*v); !r) {
        LOG_ERROR("SetLastSyncTime fail err={},value={}", r.error().Text(), *v);
      }
      LOG_DEBUG("SetLastSyncTime time:{}", *v);
      return;
    }
    case core::MsgBackendCfg: {
      std::lock_guard lock(cfg_mu_);
      // Values already set are kept, so a changed setting is not picked up here; only a loop
      // without InitBackendCfg fills them in.
      if (item_.MsgPullSec < 1) item_.MsgPullSec = MsgPullCycle();
      if (item_.SyncCycleMin < 1) item_.SyncCycleMin = WhiteListCycle();
      LOG_DEBUG("GetBackendCfg {{MsgPullSec:{} SyncCycleMin:{}}}", item_.MsgPullSec,
                item_.SyncCycleMin);
      RestartTickersLocked();
      return;
    }
    case core::MsgRefreshSwitcher:
      // The text only has to be present; its content is not used.
      if (!NonEmptyString(msg.Data)) return;
      LOG_DEBUG("全量刷新开关..........");
      if (auto r = target_.EmitLoginStatus(4); !r) {
        LOG_ERROR("emit signal RefreshStatus error: {} {}", r.error().Text(), 4);
      }
      return;
    default:
      LOG_ERROR("invalid message:[core.MsgSt{{IType:{}, Data:{}}}]", msg.IType,
                DescribeData(msg.IType, msg.Data));
  }
}

}  // namespace orrery::cloud
