// The cloud service for applications, com.orrery.terncloud.Daemon on the
// session bus. It signs the user in to the cloud server through the
// desktop's login client (Register and Authorize there, OnAuthorized or
// OnCancel back here), watches the session's expiry, renews it once per
// local calendar day, signs it out, derives the tokens other components
// need, and keeps the caller whitelist and the application switches.
//
// Every sign-out goes through MsgSessionClear on the task channel; its
// handler (SessionClear) clears the session, announces the sign-out and
// signs out at the account server and the cloud server in tasks of their
// own, with the token and session identifier that the clear removed.
//
// The expiry and renewal watch runs one check at a time: a tick that finds
// the previous check still running (a renewal waiting for the server) is
// skipped. A renewal's answer is applied only while the session is still the
// one the renewal started from, so a sign-out during a renewal stays a
// sign-out.
//
// This file holds the model; daemon_bus.cpp holds the bus methods and the
// method, property and signal tables, daemon_files_bus.cpp the methods of
// the application files and messages. The login client's calls are in
// login_client.h, the token calls in nexus_token.h, the message pull in
// messages.h, the application files in app_files.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "bus/connection.h"
#include "bus/service.h"
#include "cloud/app_files.h"
#include "cloud/login_client.h"
#include "cloud/messages.h"
#include "cloud/nexus_token.h"
#include "cloud/os_info.h"
#include "cloud/seqid_store.h"
#include "cloud/session_access.h"
#include "cloud/switcher.h"
#include "cloud/task_loop.h"
#include "cloud/whitelist.h"
#include "core/services.h"
#include "hardware/hardware.h"
#include "runtime/channel.h"
#include "runtime/loop.h"
#include "session/session_data.h"
#include "session/user_info.h"

namespace orrery::cloud {

inline constexpr const char* kDBusName = core::kCloud.name;
inline constexpr const char* kDBusPath = core::kCloud.path;
inline constexpr const char* kDBusInterface = core::kCloud.interface;

// The account service, whose LoginState signal this service emits.
inline constexpr const char* kAccountName = core::kAccount.name;
inline constexpr const char* kAccountPath = core::kAccount.path;
inline constexpr const char* kAccountInterface = core::kAccount.interface;

// LoginStatus values.
inline constexpr std::int32_t kStatusSignedIn = 1;
inline constexpr std::int32_t kStatusCancelled = 2;
inline constexpr std::int32_t kStatusSignedOut = 3;
inline constexpr std::int32_t kStatusSwitchesRefreshed = 4;

// A session is signed out when its expiry is closer than this at a tick.
inline constexpr auto kExpiryMargin = std::chrono::seconds(10);
inline constexpr auto kMonitorPeriod = std::chrono::seconds(5);
inline constexpr std::size_t kSignalQueue = 20;

// SessionAccess over the process-wide session record.
class SessionRecordAccess : public SessionAccess {
 public:
  explicit SessionRecordAccess(session::SessionData& s) : s_(s) {}
  Result<std::string> Token() override { return s_.Token(); }
  std::string NexusID() override;
  bool IsExpired() override { return s_.IsExpired(); }

 private:
  session::SessionData& s_;
};

class Daemon : public bus::DBusCore, public TaskTarget {
 public:
  struct Options {
    // Wall clock of the expiry and renewal watch (tests move it).
    std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    };
    // HOME of the process; the switch files live below it.
    std::string home;
    // The task loop's settings (tests shorten the units).
    TaskLoop::Options loop;
    // Directory of the message read-position file; SeqIDStore::DefaultDir()
    // when empty.
    std::string seqid_dir;
  };

  Daemon(const hardware::Hardware& hw, session::SessionData& sess, Options options);
  ~Daemon() override;

  // ---- bus surface (daemon_bus.cpp) ----
  std::string GetDBusInterface() const override { return kDBusInterface; }
  std::string GetDBusName() const override { return kDBusName; }
  std::string GetDBusPath() const override { return kDBusPath; }
  bus::PropSpec MakePropSpec() override;
  std::vector<bus::SignalSpec> MakeSignals() override;
  bus::MethodTable MakeMethods() override;
  // Exports the object on the service's connection.
  Result<> Export();

  bus::MethodResult<bool> Available();
  bus::WrapError Login();
  bus::WrapError LogoutMethod();
  bus::WrapError OnAuthorized(bus::Sender sender, std::string code, std::string state);
  bus::WrapError OnCancel();
  bus::MethodResult<std::string> NexusLoginToken();
  bus::MethodResult<bool> SetNickname(std::string nickname);
  bus::WrapError SwitcherSet(std::string name, bool enabled);
  bus::MethodResult<bool> SwitcherGet(std::string name);
  bus::MethodResult<std::string> SwitcherDump();
  // Messages and application files (daemon_files_bus.cpp).
  bus::MethodResult<std::int64_t> PullMessage();
  bus::MethodResult<std::vector<std::uint8_t>> Upload(bus::Sender sender, std::string path);
  bus::MethodResult<std::string> Download(bus::Sender sender, std::string key, std::string target);
  bus::MethodResult<std::string> Delete(bus::Sender sender, std::string key);
  bus::MethodResult<std::vector<std::uint8_t>> Metadata(bus::Sender sender, std::string key);
  bus::WrapError Empty();

  // ---- in-process operations ----

  // Creation steps after the connection and OS identity: load the session,
  // attach the whitelist, publish the profile, load the switches, start the
  // service tickers.
  void Init(bus::ConnPtr conn, OsInfo os);

  // Posts MsgSessionClear with the session's token; fails (posting nothing)
  // when the session has no usable token.
  Result<> Logout();
  // The session-clear sequence (handler of MsgSessionClear).
  void SessionClear() override;
  // Start-up: a stored profile without a token is signed out in memory.
  void TernCloudTokenErrLogout();
  // Starts the LoginState watcher and the 5-second expiry/renewal ticker.
  void MonitorLogin();
  // One tick of the expiry/renewal watch; returns at once when the previous
  // check is still running.
  void MonitorTick();
  // Whether a tick finds work for MonitorTick; runs on the event loop.
  bool MonitorTickDue();
  // Reaction to one LoginState signal.
  void OnLoginState(const bus::Message& msg);
  // Renews the session; signs out when the server no longer knows it.
  Result<> AutoRenewalSess();
  // Starts the task loop (once).
  void TaskDealing();

  // The nexus access token of the current session token, "" on failure.
  std::string GetAccessToken();
  session::UserInfo GetUserInfo() const;
  session::SessionData& Session() { return sess_; }
  SessionAccess& Access() { return access_; }
  std::string GetMachineID() const { return hw_.ID; }
  WhiteList& GetWhiteList() { return whitelist_; }
  TaskLoop& Loop() { return *loop_; }
  const bus::ConnPtr& conn() const { return conn_; }
  std::int64_t LastSyncTm();
  std::optional<bus::VariantMap> UserData();

  // Rebuilds UserData from the session, announcing a change.
  void RefreshUserData();
  Result<> EmitLoginState(std::int32_t type);

  // ---- TaskTarget ----
  bool SessionExpired() override { return sess_.IsExpired(); }
  // One pull of the server's messages (messages.h).
  Result<> PullMsg() override;
  Result<> RefreshWhiteList() override;
  void RefreshSwitcher() override;
  Switcher& Switches() override { return switcher_; }
  void SetLastSyncTm(std::int64_t unix_seconds) override;
  Result<> EmitLoginStatus(std::int32_t status) override;

  bus::DBusProxy& proxy() { return proxy_; }

 private:
  // The region rule of PullMessage, Upload and Download: the session's
  // region must be exactly "CN" (7517).
  Result<> RegionRule();
  // The caller check of the file methods: the caller's whitelist entry
  // (7503 when not listed) with its switch on (7516). what_failed is logged
  // with a failed lookup.
  Result<WhiteItem> CheckCaller(const bus::Sender& sender, const char* what_failed);

  bus::DBusProxy proxy_;
  bus::ConnPtr conn_;
  const hardware::Hardware hw_;
  session::SessionData& sess_;
  SessionRecordAccess access_;
  WhiteList& whitelist_;
  // Published fields, guarded by proxy_.PropLock().
  std::optional<bus::VariantMap> user_info_;
  std::int64_t last_sync_tm_ = 0;
  std::string machine_id_;
  OsInfo osinfo_;
  const Options options_;
  Switcher switcher_;
  std::shared_ptr<TaskLoop> loop_;
  std::unique_ptr<SeqIDStore> seq_;
  std::unique_ptr<MessagePuller> puller_;
  std::unique_ptr<AppFiles> files_;

  // The watch (MonitorLogin).
  bus::SignalWatch login_state_watch_;
  std::unique_ptr<runtime::Ticker> monitor_ticker_;
  // Set while one expiry and renewal check runs.
  std::atomic<bool> check_running_{false};
};

// Creation as start-up runs it: the shared session connection, the settings
// file read again, the OS identity ("os info fetch error:[...]"), then
// Daemon::Init.
Result<std::unique_ptr<Daemon>> newDaemon(const hardware::Hardware& hw, session::SessionData& sess,
                                          Daemon::Options options = {});

// newDaemon with start-up's failure handling: a creation failure ends the
// process ("failed to new daemon:"); the returned export step ends it on an
// export failure ("failed to export manager bus:"). Start-up holds the
// service for the life of the process and hands it to whoever needs it.
std::pair<std::unique_ptr<Daemon>, std::function<Result<>()>> NewTernCloudDaemon(
    const hardware::Hardware& hw, session::SessionData& sess);

}  // namespace orrery::cloud
