/*
 * Decides when a sync run starts, carries it out and publishes its outcome on the bus. Quick and
 * login triggers are counted in bounded queues and joined by a periodic tick; the loop in
 * StartTimer takes one at a time and calls doSync on its own thread. A run goes ahead for a
 * signed-in account of the synced region once the gap since that account's last run has passed.
 * The modules must be initialised first, since doSync skips without a manager. Login signals
 * arrive on the watch's callback, which refreshes the published properties and queues a delayed
 * run.
 */
#include "sync/daemon.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/config.h"
#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "runtime/workers.h"
#include "sync/errors.h"
#include "sync/storage/token_source.h"

namespace orrery::sync {
namespace {

// Compared exactly, case included, by both syncAvailable and doSync.
constexpr const char* kRegionSynced = "CN";
constexpr const char* kLastSyncDir = ".cache/orrery/orrery-sync-daemon";

// The gap record: account user ID → end of its last completed run, on the
// monotonic clock (a change of the wall clock neither stalls nor hurries
// the next run).
std::mutex& GapMutex() {
  // Allocated once and not freed, as in Gaps, so a thread still running at process exit does not
  // meet a destroyed object.
  static auto* mu = new std::mutex;
  return *mu;
}
// Callers hold GapMutex while they use the map. It belongs to the process, so several Daemon
// objects share one gap per account.
std::map<std::int64_t, std::chrono::steady_clock::time_point>& Gaps() {
  static auto* gaps = new std::map<std::int64_t, std::chrono::steady_clock::time_point>;
  return *gaps;
}

std::string LocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Trigger queues.

void TriggerQueues::Put(Trigger which) {
  // Period ticks come from the clock inside Wait and have no queue.
  if (which == Trigger::kPeriod) return;
  std::unique_lock lock(mu_);
  std::size_t& n = which == Trigger::kQuick ? quick_ : login_;
  // Blocks the caller while this queue is full. Close also ends the wait, and the trigger is then
  // dropped.
  space_.wait(lock, [&] { return closed_ || n < kTriggerQueueDepth; });
  if (closed_) return;
  ++n;
  ready_.notify_all();
}

// The non-blocking counterpart of Put: a full or closed queue gives false and leaves the counts as
// they were.
bool TriggerQueues::Offer(Trigger which) {
  if (which == Trigger::kPeriod) return false;
  std::lock_guard lock(mu_);
  std::size_t& n = which == Trigger::kQuick ? quick_ : login_;
  if (closed_ || n >= kTriggerQueueDepth) return false;
  ++n;
  ready_.notify_all();
  return true;
}

std::optional<Trigger> TriggerQueues::Wait(std::chrono::steady_clock::duration period) {
  using Clock = std::chrono::steady_clock;
  // The tick arithmetic below divides by the period, so zero must not get through.
  if (period <= Clock::duration::zero()) period = std::chrono::seconds(1);
  std::unique_lock lock(mu_);
  // Set on the first call and kept between calls, so quick or login triggers do not push the
  // periodic run back.
  if (!next_tick_) next_tick_ = Clock::now() + period;
  for (;;) {
    // Checked before the counts: after Close, triggers still queued are not handed out.
    if (closed_) return std::nullopt;
    const auto now = Clock::now();
    std::vector<Trigger> ready;
    if (quick_ > 0) ready.push_back(Trigger::kQuick);
    if (login_ > 0) ready.push_back(Trigger::kLogin);
    if (now >= *next_tick_) ready.push_back(Trigger::kPeriod);
    if (!ready.empty()) {
      // A random pick among the ready kinds keeps a steady stream of one kind from starving the
      // others.
      const Trigger t =
          ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng_)];
      switch (t) {
        case Trigger::kQuick:
          --quick_;
          break;
        case Trigger::kLogin:
          --login_;
          break;
        case Trigger::kPeriod: {
          // The next grid point after now: ticks missed during a run
          // collapse into the one taken here.
          const auto missed = (now - *next_tick_) / period;
          *next_tick_ += period * (missed + 1);
          break;
        }
      }
      // Producers of both queues wait on this one condition, so waking a single one could pick a
      // producer whose queue is still full.
      space_.notify_all();
      return t;
    }
    // Ends on a new trigger, on Close or at the tick; the loop then looks at everything again,
    // which also covers spurious wakeups.
    ready_.wait_until(lock, *next_tick_);
  }
}

// Both conditions are signalled: the consumer has to leave Wait, and producers blocked in Put have
// to give up.
void TriggerQueues::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_.notify_all();
  space_.notify_all();
}

std::size_t TriggerQueues::Pending(Trigger which) const {
  std::lock_guard lock(mu_);
  return which == Trigger::kQuick ? quick_ : which == Trigger::kLogin ? login_ : 0;
}

std::chrono::steady_clock::duration TimerPeriod(
    std::int64_t interval_seconds, std::chrono::steady_clock::duration default_period) {
  if (interval_seconds <= 0) return default_period;
  // Beyond about ten years a period is never reached; the cap keeps the
  // clock arithmetic far from overflow.
  constexpr std::int64_t kLongest = 10LL * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(interval_seconds, kLongest));
}

std::shared_ptr<TriggerQueues> GlobalTriggers() {
  // The heap-held pointer keeps one reference for the life of the process, so the default queues
  // outlast any Daemon using them.
  static auto* queues = new std::shared_ptr<TriggerQueues>(std::make_shared<TriggerQueues>());
  return *queues;
}

std::function<bool()> QuickSyncOn(std::shared_ptr<TriggerQueues> queues) {
  // The callback shares ownership of the queues and holds no Daemon, so it may outlive one. False
  // means the quick queue was already full.
  return [queues = std::move(queues)] {
    if (queues->Pending(Trigger::kQuick) >= kTriggerQueueDepth) return false;
    queues->Put(Trigger::kQuick);
    return true;
  };
}

// Clears the record for all accounts, so the next run of any of them is not held back.
void ForgetGaps() {
  std::lock_guard lock(GapMutex());
  Gaps().clear();
}

// ---------------------------------------------------------------------------
// The service.

Daemon::Daemon(bus::ConnPtr conn, const hardware::Hardware& hw, session::SessionData& sess,
               Options options)
    : conn_(std::move(conn)),
      hw_(hw),
      sess_(sess),
      options_(std::move(options)),
      triggers_(options_.triggers ? options_.triggers : GlobalTriggers()) {
  // The initializer of triggers_ reads options_ after the parameter was moved into it, which
  // requires options_ to be declared before triggers_.
  userInfo_ = sess_.OrreryIDData();
  if (!options_.tokens) options_.tokens = &storage::SessionTokenSource();
}

Daemon::~Daemon() {
  {
    // Taking the lock waits for a login handler that is running, and later ones see alive as
    // false. It is released before Stop so that a handler waiting for it can finish.
    std::lock_guard lock(alive_->mu);
    alive_->alive = false;
  }
  login_watch_.Stop();
}

std::int64_t Daemon::userID() const { return sess_.UserID(); }

State Daemon::GetState() {
  auto lock = proxy_.PropLock();
  return state_;
}

std::int64_t Daemon::LastSyncTime() {
  auto lock = proxy_.PropLock();
  return lastSyncTime_;
}

void Daemon::setState(std::int32_t code, std::string message) {
  // Held over both the store and the signal, so that signals leave in the order the states were
  // stored. PropLock covers the store alone and is taken second.
  std::lock_guard publish(publish_mu_);
  State now{code, std::move(message)};
  {
    auto lock = proxy_.PropLock();
    state_ = now;
  }
  proxy_.Emit("State", bus::ToValue(now));
}

void Daemon::setLastSyncTime(std::int64_t unix_seconds) {
  std::lock_guard publish(publish_mu_);
  proxy_.SetInt64Prop(lastSyncTime_, "LastSyncTime", unix_seconds);
}

std::string Daemon::LastSyncTimeFile(std::int64_t uid) const {
  const char* env_home = std::getenv("HOME");
  // An explicit home wins over the environment; with neither, the path is relative to the working
  // directory. Account 42 gets the file 42_last_sync_time.
  const std::string home = !options_.home.empty() ? options_.home : env_home ? env_home : "";
  return (std::filesystem::path(home) / kLastSyncDir / fmt::format("{}_last_sync_time", uid))
      .string();
}

Result<> Daemon::saveLastSyncTime(std::int64_t uid, std::int64_t unix_seconds) {
  const std::filesystem::path path = LastSyncTimeFile(uid);
  // The directory may not exist before an account's first completed run.
  if (auto r = MakeDirs(path.parent_path().string(), 0755); !r) return r;
  return WriteFileAtomic(path.string(), std::to_string(unix_seconds), 0644);
}

// Binds the manager to the account signed in at the time of the call. On failure core_ keeps its
// earlier value.
Result<> Daemon::InitModules() {
  ManagerEnv env = options_.manager;
  if (env.machine.empty()) env.machine = hw_.Hostname;
  auto core = sync::NewManager(userID(), hw_.ID, options_.tokens, std::move(env));
  if (!core) return Fail(core.error());
  core_ = std::move(*core);
  return {};
}

Result<> Daemon::SetupDBus() {
  if (!conn_) return Fail("no bus connection");
  return proxy_.SetupDBus(conn_, this);
}

Result<> Daemon::Export() {
  // The modules come first, so that a bus call arriving right after the export finds a manager.
  if (auto r = InitModules(); !r) return Fail(Error::Wrap("initModules", r.error()));
  return SetupDBus();
}

void Daemon::InitSyncProp() {
  const std::int64_t uid = userID();
  std::int64_t saved = 0;
  if (auto text = ReadWholeFile(LastSyncTimeFile(uid), 4096)) {
    const std::string_view digits = TrimSpace(*text);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The whole trimmed text has to be a number: "12x" counts as nothing saved, like a missing
    // file, and LastSyncTime is then left as it is.
    if (ec == std::errc() && end == digits.data() + digits.size()) saved = v;
  }
  if (uid > 0)
    setState(sync::kStateDone, sync::kStateDone.Message());
  else
    setState(sync::kStateNone, "");
  if (saved > 0) setLastSyncTime(saved);
}

// Resets the published properties but not the file, so InitSyncProp can restore the time when the
// account signs in again.
void Daemon::CleanSyncProp() {
  setState(sync::kStateNone, "");
  setLastSyncTime(0);
}

// Reads the session afresh, so it serves login and logout alike: without a user ID, InitSyncProp
// publishes the empty state.
Result<> Daemon::NotifyLoginChange() {
  {
    std::lock_guard publish(publish_mu_);
    proxy_.SetMapProp(userInfo_, "UserInfo", sess_.OrreryIDData());
  }
  if (core_) core_->LoadSwitcher();
  InitSyncProp();
  return {};
}

void Daemon::OnLoginState(const bus::Message& m) {
  if (m.path != core::kAccount.path ||
      m.interface + "." + m.member != "com.orrery.orreryid.LoginState")
    return;
  std::string body;
  for (const auto& a : m.args) body += a.ToString() + " ";
  LOG_DEBUG("sync login-state signal from {}, name:[{}.{}], path:[{}], body:{{ {}}}", m.sender,
            m.interface, m.member, m.path, body);
  auto v = m.args.empty() ? std::nullopt : m.args[0].AsInt32();
  // Without an int32 as first argument nothing is refreshed. Values other than 1 and 2 still reach
  // NotifyLoginChange below.
  if (!v) return;
  if (*v == 1) {
    LOG_DEBUG("sync 触发信号登录");
    InitSyncProp();
    SendLoginSyncSignal();
  } else if (*v == 2) {
    LOG_DEBUG("sync 触发信号登出");
    CleanSyncProp();
  }
  if (auto r = NotifyLoginChange(); !r)
    LOG_ERROR("sync NotifyLoginChange fail err={}", r.error().Text());
}

Result<> Daemon::Monitor() {
  if (!conn_) return Fail("no bus connection");
  const auto rule =
      fmt::format("type='signal',interface='{}',member='LoginState',path='{}',sender='{}'",
                  core::kAccount.interface, core::kAccount.path, core::kAccount.name);
  auto watch =
      bus::WatchSignals(conn_, rule, kLoginStateQueue,
                        "sync MonitorNew fail err=", [this, alive = alive_](const bus::Message& m) {
                          std::lock_guard lock(alive->mu);
                          if (alive->alive) OnLoginState(m);
                        });
  if (!watch) {
    LOG_ERROR("sync add match signal error:{}", watch.error().Text());
    return Fail(watch.error());
  }
  login_watch_ = std::move(*watch);
  return {};
}

// Can block while the quick queue is full, as Put does.
void Daemon::SendQuickSignal() { triggers_->Put(Trigger::kQuick); }

void Daemon::SendLoginSyncSignal() {
  // The delay runs on a worker because OnLoginState calls this with the alive lock held. Queues
  // and delay are captured by value, without this, so the Daemon may be destroyed during the
  // sleep.
  runtime::Go("SendLoginSyncSignal panic:", [q = triggers_, delay = options_.login_delay] {
    std::this_thread::sleep_for(delay);
    q->Put(Trigger::kLogin);
  });
}

// Occupies the calling thread until the queues are closed. Runs started here cannot overlap, since
// the next trigger is taken after doSync returns.
void Daemon::StartTimer(std::int64_t interval_seconds) {
  const auto period = TimerPeriod(interval_seconds, options_.default_period);
  // The first tick is a full period away, so a login trigger brings the first run forward.
  SendLoginSyncSignal();
  for (;;) {
    auto t = triggers_->Wait(period);
    if (!t) return;
    switch (*t) {
      case Trigger::kQuick:
        LOG_DEBUG("快速信号触发同步开始...");
        doSync();
        LOG_DEBUG("快速信号触发同步结束...");
        break;
      case Trigger::kLogin:
        LOG_DEBUG("登录信号触发同步开始...");
        doSync();
        LOG_DEBUG("登录信号触发同步结束...");
        break;
      case Trigger::kPeriod:
        LOG_DEBUG("每15分钟触发同步开始...");
        doSync();
        LOG_DEBUG("每15分钟触发同步结束...");
        break;
    }
  }
}

std::chrono::steady_clock::duration Daemon::gapLeft(std::int64_t uid) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(GapMutex());
  auto it = Gaps().find(uid);
  if (it == Gaps().end()) return {};
  const auto end =
      it->second + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.gap);
  // With a gap of 30 s and a run that ended 12 s ago, 18 s are left; a gap already over gives
  // zero, not a negative duration.
  return end > now ? end - now : std::chrono::steady_clock::duration::zero();
}

// Tests the conditions under which doSync would skip silently and turns them into typed errors for
// a caller. The gap is not among them; gapLeft answers that.
Result<> Daemon::syncAvailable() {
  if (!core_) return Fail(errors::Typed(errors::kNotReady, "the sync service is not ready"));
  if (userID() <= 0) return Fail(errors::Typed(errors::kNotSignedIn, "not signed in"));
  std::string region;
  {
    std::shared_lock lock(session::SessionLock());
    region = sess_.Region;
  }
  if (region != kRegionSynced)
    return Fail(errors::Typed(
        errors::kRegionNotSynced,
        fmt::format("settings are not synchronised for accounts of region \"{}\"", region)));
  return {};
}

void Daemon::doSync() {
  // Read once, so that the gap and the saved time go to the account the run was started for, even
  // if the session changes meanwhile.
  const std::int64_t uid = userID();
  std::string region;
  {
    std::shared_lock lock(session::SessionLock());
    region = sess_.Region;
  }
  if (!core_ || uid <= 0 || region != kRegionSynced) {
    LOG_DEBUG("sync skipped: manager={}, uid={}, region={}", core_ != nullptr, uid, region);
    return;
  }
  if (gapLeft(uid) > std::chrono::steady_clock::duration::zero()) {
    LOG_DEBUG("sync skipped: less than 30 seconds since the last run (now {})",
              LocalTime(std::chrono::system_clock::now()));
    // The trigger has already been taken from its queue and is not put back; a later one has to
    // start the run.
    return;
  }

  LOG_DEBUG("doSync now=======");
  // The steady clock measures the duration; the wall-clock second is needed to compare with the
  // times in the module results.
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t startedUnix = UnixNow();
  setState(sync::kStateRunning, sync::kStateRunning.Message());
  auto [ran, err] = core_->Sync();
  // A run that did not get as far as running leaves no gap, so the next trigger may try again at
  // once.
  if (ran) {
    // Recorded before the end is announced, so that a caller who sees the
    // end and asks for the next run (SyncNow) is told of the gap instead
    // of having its run skipped.
    std::lock_guard lock(GapMutex());
    Gaps()[uid] = std::chrono::steady_clock::now();
  }
  const std::int32_t code = err ? std::int32_t{err->Code} : std::int32_t{sync::kStateDone};
  log::FieldScope stateField("ORRERY_STATE", std::to_string(code));
  if (err) {
    // A run that ran with a module failing still ends with that failure.
    std::this_thread::sleep_for(options_.error_delay);
    const std::string text = err->Error();
    setState(err->Code, text);
    LOG_WARN("Failed to sync modules:{}", text);
  }
  if (!err) setState(sync::kStateDone, sync::kStateDone.Message());
  // Depends on ran and the switch, not on err: a run in which one module failed still moves the
  // last sync time.
  if (ran && core_->SwitcherGet("enabled")) {
    const std::int64_t secs = UnixNow();
    setLastSyncTime(secs);
    if (auto r = saveLastSyncTime(uid, secs); !r)
      LOG_WARN("Failed to set last sync time:{}", r.error().Text());
  }
  // Comes last, so State and LastSyncTime are up to date when RunEnded goes out.
  endRun(startedUnix, std::chrono::steady_clock::now() - started, code);
}

void Daemon::endRun(std::int64_t startedUnix, std::chrono::steady_clock::duration took,
                    std::int32_t code) {
  // This run's results: a run that stopped before the modules has none.
  std::vector<ModuleEntry> entries;
  int uploaded = 0, applied = 0, merged = 0, failed = 0;
  for (const auto& r : core_->LastRun()) {
    // LastRun can still hold results of an earlier run. Times are whole seconds, so a result from
    // the second the run started in is kept.
    if (r.Time < startedUnix) continue;
    entries.emplace_back(r.Module, static_cast<std::int32_t>(r.Code), r.Message, r.Time);
    if (r.Code != sync::kStateDone && r.Code != sync::kStateNone) {
      ++failed;
      continue;
    }
    // Each comparison adds 1 or 0, so an entry with another outcome is sent in the signal but not
    // counted.
    uploaded += r.What == Outcome::kUploaded;
    applied += r.What == Outcome::kApplied;
    merged += r.What == Outcome::kMerged;
  }
  LOG_INFO("sync run ended with state {}: {} uploaded, {} applied, {} merged, {} failed, {:.1f} s",
           code, uploaded, applied, merged, failed, std::chrono::duration<double>(took).count());
  // Sent even when entries is empty, so listeners also learn of a run that stopped before the
  // modules.
  if (auto r = conn_->Emit(kDBusPath, kDBusInterface, "RunEnded", {bus::ToValue(entries)}); !r)
    LOG_WARN("Failed to emit the RunEnded signal: {}", r.error().Text());
}

// The defaults; under a test root (ORRERY_TEST_ROOT, which only tests set)
// ORRERY_TEST_SYNC_GAP_MS shortens the gap between two runs of an account,
// so fault tests can see the healing run without waiting out 30 seconds.
static Daemon::Options TestableOptions() {
  Daemon::Options o;
  const auto conf = config::Get();
  o.manager.retention = {conf->SyncKeepVersions, conf->SyncKeepDays};
  const char* root = std::getenv("ORRERY_TEST_ROOT");
  const char* gap = std::getenv("ORRERY_TEST_SYNC_GAP_MS");
  // An empty root counts as unset, and the gap variable then has no effect.
  if (root != nullptr && *root != '\0' && gap != nullptr) {
    std::int64_t ms = 0;
    const std::string_view text(gap);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // "250" gives 250 ms; "250ms", "-1" or an empty text leaves the default gap.
    if (ec == std::errc() && end == text.data() + text.size() && ms >= 0) {
      o.gap = std::chrono::milliseconds(ms);
    }
  }
  return o;
}

std::pair<std::unique_ptr<Daemon>, std::function<Result<>()>> NewSyncDaemon(
    const hardware::Hardware& hw) {
  auto conn = bus::SessionBus();
  if (!conn) LOG_FATAL("failed to new daemon:{}", conn.error().Text());
  auto d = std::make_unique<Daemon>(*conn, hw, session::SessionGlobal(), TestableOptions());
  // Moving the unique_ptr does not move the Daemon, so this pointer stays good in the returned
  // function. The caller must keep the Daemon alive until that function has run.
  Daemon* self = d.get();
  return {std::move(d), [self]() -> Result<> {
            // Same order as Export, but a failure is fatal here instead of being returned.
            if (auto r = self->InitModules(); !r)
              LOG_FATAL("failed to initModules:{}", r.error().Text());
            if (auto r = self->SetupDBus(); !r)
              LOG_FATAL("failed to export manager bus:{}", r.error().Text());
            return {};
          }};
}

}  // namespace orrery::sync
