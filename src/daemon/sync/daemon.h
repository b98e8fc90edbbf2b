// The settings-synchronisation service, com.orrery.sync.Daemon on the
// session bus. Settings daemons register their modules here, the control
// center reads and changes the switches, clients ask for sign-in and
// sign-out, and desktop components read the sync state (State) and the time
// of the last synchronisation (LastSyncTime).
//
// The service owns the sync manager and the schedule: a run comes about 30
// seconds after start-up and after every sign-in, whenever the master switch
// is turned on, and every period (900 seconds unless -d says otherwise);
// runs happen only on the timer loop, one at a time, and never twice within
// 30 seconds for one account.
//
// Threads: the timer loop runs on start-up's own thread for the life of the
// process; bus handlers run on workers; the login-state watcher has a task
// of its own. State, LastSyncTime and UserInfo change under one lock of the
// service so that each change and its announcement happen together.
//
// Beside those, seven methods serve the command-line tool: SyncNow asks for
// a run at once, ListVersions lists a module's versions in the store (and
// ListVersionsPage one page of them, with the machine that uploaded each),
// Diff tells what a restore would change, Restore makes one of them current
// again, LastRun tells what the last run did with each module (the
// RunEnded signal says the same at the end of every run), and
// RegisteredModules which modules a settings daemon registered here. All
// but the last two are refused while nobody is signed in or the account's
// region has no sync, with the error names of sync/errors.h.
//
// This file holds the model and the schedule; daemon_bus.cpp holds the bus
// methods and the method, property and signal tables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bus/connection.h"
#include "bus/service.h"
#include "core/services.h"
#include "hardware/hardware.h"
#include "session/session_data.h"
#include "sync/manager.h"

namespace orrery::sync {

inline constexpr const char* kDBusName = core::kSync.name;
inline constexpr const char* kDBusPath = core::kSync.path;
inline constexpr const char* kDBusInterface = core::kSync.interface;

// Default period of the periodic run (option -d 0).
inline constexpr std::chrono::seconds kDefaultPeriod{900};
// Least time between the end of one completed run and the next run.
inline constexpr std::chrono::seconds kSyncGap{30};
// Delay between a sign-in (or start-up) and its run.
inline constexpr std::chrono::seconds kLoginSyncDelay{30};
// Wait between a failed run and the error State.
inline constexpr std::chrono::seconds kErrorStateDelay{3};
// Depth of each trigger queue.
inline constexpr std::size_t kTriggerQueueDepth = 10;
inline constexpr std::size_t kLoginStateQueue = 20;

// The sync state as published: (code, message).
using State = std::tuple<std::int32_t, std::string>;

// What starts a run.
enum class Trigger { kQuick, kLogin, kPeriod };

// The two trigger queues (quick sync, login sync) and the period of the
// timer loop. Put waits while its queue is full; Wait returns one ready
// trigger, chosen at random when several are ready. Period ticks follow a
// fixed grid from the first Wait; the ticks that fall while nobody waits
// (a run in progress) collapse into one.
class TriggerQueues {
 public:
  TriggerQueues() = default;
  // Waits while the queue is full; nothing once closed.
  void Put(Trigger which);
  // Adds an entry unless the queue is full: a full queue already asks for
  // the runs, so the request coalesces with them. Never waits.
  bool Offer(Trigger which);
  // Blocks until a trigger is ready; nothing once closed.
  std::optional<Trigger> Wait(std::chrono::steady_clock::duration period);
  // Ends every wait (tests end a timer loop this way).
  void Close();
  // Entries waiting in a queue (tests).
  std::size_t Pending(Trigger which) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::size_t quick_ = 0;
  std::size_t login_ = 0;
  std::optional<std::chrono::steady_clock::time_point> next_tick_;
  bool closed_ = false;
  std::minstd_rand rng_{std::random_device{}()};
};

// The period of the timer loop for the option -d: that many seconds, or the
// default period for 0 (and for a negative value, which names no period).
std::chrono::steady_clock::duration TimerPeriod(std::int64_t interval_seconds,
                                                std::chrono::steady_clock::duration default_period);

// The process-wide queues, created at process start.
std::shared_ptr<TriggerQueues> GlobalTriggers();

// The account service's quick-sync hook on queues (wired at start-up): a
// request that finds the quick-sync queue full is dropped instead of waiting
// for room; false then.
std::function<bool()> QuickSyncOn(std::shared_ptr<TriggerQueues> queues);

class Daemon : public bus::DBusCore {
 public:
  struct Options {
    // HOME for the last-sync-time file; empty: the environment's, read at
    // each use.
    std::string home;
    std::chrono::steady_clock::duration gap = kSyncGap;
    std::chrono::steady_clock::duration login_delay = kLoginSyncDelay;
    std::chrono::steady_clock::duration error_delay = kErrorStateDelay;
    // A period of 0 seconds takes this one.
    std::chrono::steady_clock::duration default_period = kDefaultPeriod;
    // The manager's environment (tests give their own bus and storage).
    sync::ManagerEnv manager;
    // The token source of the manager; null: the session record.
    const storage::TokenSource* tokens = nullptr;
    // The trigger queues; null: the process-wide ones.
    std::shared_ptr<TriggerQueues> triggers;
  };

  Daemon(bus::ConnPtr conn, const hardware::Hardware& hw, session::SessionData& sess,
         Options options);
  ~Daemon() override;

  // ---- bus surface (daemon_bus.cpp) ----
  std::string GetDBusInterface() const override { return kDBusInterface; }
  std::string GetDBusName() const override { return kDBusName; }
  std::string GetDBusPath() const override { return kDBusPath; }
  bus::PropSpec MakePropSpec() override;
  std::vector<bus::SignalSpec> MakeSignals() override;
  bus::MethodTable MakeMethods() override;

  bus::WrapError Register(bus::Sender caller, std::string name, std::string path);
  bus::WrapError SwitcherSet(std::string name, bool enabled);
  bus::MethodResult<bool> SwitcherGet(std::string name);
  bus::MethodResult<std::string> SwitcherDump();
  bus::WrapError Login();
  bus::WrapError Logout();
  bus::WrapError OnCancel();
  bus::WrapError OnMessage(bus::VariantMap message);
  bus::MethodResult<bool> IsOnline();
  // (version, Unix seconds, size, named by the index), newest first.
  using VersionEntry = std::tuple<std::string, std::int64_t, std::int64_t, bool>;
  bus::MethodResult<std::vector<VersionEntry>> ListVersions(std::string name);
  // At most limit versions older than before (empty: the newest), newest
  // first, the first-sync backup where its time falls; each with the name of
  // the machine that uploaded it ("" when the version does not say).
  using PageEntry = std::tuple<std::string, std::int64_t, std::int64_t, bool, std::string>;
  bus::MethodResult<std::vector<PageEntry>> ListVersionsPage(std::string name, std::string before,
                                                             std::uint32_t limit);
  bus::WrapError Restore(std::string name, std::string version);
  // What restoring version ("" the current one) would change here:
  // (setting, this machine's value, the version's value), values as JSON.
  using ChangeEntry = std::tuple<std::string, std::string, std::string>;
  bus::MethodResult<std::vector<ChangeEntry>> Diff(std::string name, std::string version);
  // The last run's result per module: (module, code, message, Unix
  // seconds); code 200 synchronised, 0 not (switched off), else the error.
  using ModuleEntry = std::tuple<std::string, std::int32_t, std::string, std::int64_t>;
  bus::MethodResult<std::vector<ModuleEntry>> LastRun();
  // The modules a settings daemon registered on this machine, in order of
  // first registration.
  bus::MethodResult<std::vector<std::string>> RegisteredModules();
  // Queues a quick run; refused while the master switch is off or the
  // last run ended less than the gap ago (the text says when to retry).
  bus::WrapError SyncNow();

  // ---- in-process operations ----

  // Creates the manager (initModules), then exports the service.
  Result<> InitModules();
  Result<> SetupDBus();
  Result<> Export();
  // Starts the login-state watcher.
  Result<> Monitor();
  // Publishes the login state of the session record; never fails.
  Result<> NotifyLoginChange();
  void InitSyncProp();
  void CleanSyncProp();
  // The timer loop; returns only once the trigger queues are closed (tests).
  void StartTimer(std::int64_t interval_seconds);
  void SendQuickSignal();
  void SendLoginSyncSignal();
  // One scheduled run.
  void doSync();
  // The end of a run that began at startedUnix: the summary line and the
  // RunEnded signal.
  void endRun(std::int64_t startedUnix, std::chrono::steady_clock::duration took,
              std::int32_t code);

  // Reaction to one LoginState signal.
  void OnLoginState(const bus::Message& msg);

  State GetState();
  std::int64_t LastSyncTime();
  sync::Manager* core() { return core_.get(); }
  bus::DBusProxy& proxy() { return proxy_; }

  // HOME/.cache/orrery/orrery-sync-daemon/<uid>_last_sync_time
  std::string LastSyncTimeFile(std::int64_t uid) const;

 private:
  std::int64_t userID() const;
  // Whether the signed-in account is synchronised here: a manager, a
  // signed-in user and the synchronised region.
  Result<> syncAvailable();
  // Time left of the gap after the account's last completed run.
  std::chrono::steady_clock::duration gapLeft(std::int64_t uid) const;
  void setState(std::int32_t code, std::string message);
  void setLastSyncTime(std::int64_t unix_seconds);
  Result<> saveLastSyncTime(std::int64_t uid, std::int64_t unix_seconds);
  void emitSwitcherChange(const std::string& name, bool enabled);
  Result<bool> isOnline();

  bus::DBusProxy proxy_;
  bus::ConnPtr conn_;
  const hardware::Hardware hw_;
  session::SessionData& sess_;
  Options options_;
  std::shared_ptr<TriggerQueues> triggers_;
  std::unique_ptr<sync::Manager> core_;

  // Serialises each change of a published field with its announcement.
  std::mutex publish_mu_;
  // Published fields, assigned under proxy_.PropLock().
  State state_{0, ""};
  std::int64_t lastSyncTime_ = 0;
  std::string machineName_;
  std::optional<bus::VariantMap> userInfo_;

  // The watcher's handler runs only while the service lives.
  struct Alive {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  bus::SignalWatch login_watch_;
};

// The service with start-up's failure handling: a creation failure ends the
// process ("failed to new daemon:"); the export function ends it on a
// failure to create the manager ("failed to initModules:") or to export
// ("failed to export manager bus:").
std::pair<std::unique_ptr<Daemon>, std::function<Result<>()>> NewSyncDaemon(
    const hardware::Hardware& hw);

// The gap record: the end of the last completed run per account.
void ForgetGaps();

}  // namespace orrery::sync
