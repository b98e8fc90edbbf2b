/*
 * Ties the session record to the bus, the switches, the whitelist and the task loop. Init must
 * come first, because it creates the loop and the helpers that later calls use; MonitorLogin then
 * starts the signal watch and the ticker. Both of these only ask for a sign-out by posting a
 * message, and SessionClear later empties the record and announces it. The record is read and
 * changed under SessionLock, the published properties under the proxy's PropLock, and neither is
 * held here while a signal is sent.
 */
#include "cloud/daemon.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "base/config.h"
#include "base/env.h"
#include "base/log.h"
#include "base/mask.h"
#include "client/cloud_call.h"
#include "cloud/cache_clear.h"
#include "core/task_channel.h"
#include "net/envelope.h"
#include "net/errno.h"
#include "net/http_call.h"
#include "runtime/workers.h"

namespace orrery::cloud {
namespace {

constexpr const char* kGuardSessLogout = "onMsgDeal call SessLogout fail err=";
constexpr const char* kGuardAccountLogout = "onMsgDeal call OrreryIDLogout fail err=";
constexpr const char* kGuardMonitor = "MonitorLogin fail err=";

// An instant of the watch's clock as a session time.
Time ToTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // floor rounds towards the past, so the remainder stays between 0 and 999999999 even before
  // 1970: half a second before the epoch becomes second -1 plus 500000000 ns.
  const auto sec = std::chrono::floor<std::chrono::seconds>(ns);
  return Time::FromUnix(sec.count(), static_cast<std::int32_t>((ns - sec).count()));
}

// Unix seconds of the local midnight that starts the day of t.
std::int64_t LocalMidnight(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // -1 lets mktime find out whether summer time applied at midnight. On the day the clocks go
  // forward, noon carries the summer flag but midnight does not, and keeping noon's flag would put
  // the result an hour off.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// What one tick of the expiry and renewal watch has to do.
struct TickWork {
  bool logout = false;  // the expiry is closer than kExpiryMargin (or past)
  bool renew = false;   // the last renewal was before today's local midnight
};

// The rule shared by MonitorTickDue and MonitorTick, so that the loop and the worker judge alike.
// At 12:00:00 an expiry of 12:00:09 asks for a sign-out and one of 12:00:10 does not. A renewal at
// 23:59:59 yesterday is due again, one at 00:00:00 today is not. Both flags can be set at once.
TickWork WorkAt(const std::string& nexus_id, bool tern_cloud_login, const Time& expiry,
                const Time& refreshed, std::chrono::system_clock::time_point now) {
  if (nexus_id.empty() || !tern_cloud_login) return {};
  // Compared as instants, never as a count of nanoseconds, which overflows
  // for expiries past 2262 (a "never expires" date).
  return {expiry < ToTime(now).AddNanoseconds(std::chrono::nanoseconds(kExpiryMargin).count()),
          refreshed.UnixSeconds() < LocalMidnight(now)};
}

std::string MessageBody(const bus::Message& msg) {
  std::string out = "[";
  for (std::size_t i = 0; i < msg.args.size(); ++i) {
    if (i) out += ' ';
    out += msg.args[i].ToString();
  }
  return out + "]";
}

}  // namespace

// Takes the session lock itself, so a caller must not hold it already. The returned copy is made
// before the lock is released.
std::string SessionRecordAccess::NexusID() {
  std::shared_lock lock(session::SessionLock());
  return s_.NexusID;
}

// Members are initialised in the order of their declaration: options_ stands before switcher_, so
// home is filled when the switcher reads it. The whitelist is the process-wide one, held by
// reference and not owned.
Daemon::Daemon(const hardware::Hardware& hw, session::SessionData& sess, Options options)
    : hw_(hw),
      sess_(sess),
      access_(sess),
      whitelist_(GlobalWhiteList()),
      machine_id_(hw.ID),
      options_(std::move(options)),
      switcher_(options_.home, [this] { return access_.NexusID(); }) {}

// The ticker and the signal watch call back into this object, so they are ended before its members
// go away. loop_ is null when Init never ran.
Daemon::~Daemon() {
  monitor_ticker_.reset();
  login_state_watch_.Stop();
  if (loop_) loop_->Stop();
}

// The session is loaded first because the whitelist, the published profile and the switches are
// all set up from it. A failed load or attach is only logged, and creation goes on.
void Daemon::Init(bus::ConnPtr conn, OsInfo os) {
  conn_ = std::move(conn);
  osinfo_ = std::move(os);
  if (auto r = sess_.Load(); !r) LOG_DEBUG("(d.sess).Load fail err={}", r.error().Text());
  if (auto r = whitelist_.Attach(&access_, &osinfo_); !r) {
    LOG_DEBUG("attach whitelist fail err={}", r.error().Text());
  }
  {
    // Assigned directly under the lock instead of through RefreshUserData, so the first value is
    // not announced as a change.
    auto lock = proxy_.PropLock();
    user_info_ = sess_.PublicView();
  }
  // Loaded before the property lock is taken, so readers of the properties never wait for it.
  const std::int64_t last = loadSwitcher(switcher_, &access_, whitelist_);
  {
    auto lock = proxy_.PropLock();
    last_sync_tm_ = last;
  }
  seq_ = std::make_unique<SeqIDStore>(options_.seqid_dir.empty() ? SeqIDStore::DefaultDir()
                                                                 : options_.seqid_dir);
  puller_ = std::make_unique<MessagePuller>(
      MessagePuller::Deps{&sess_, &whitelist_, seq_.get(),
                          [this]() -> Result<bus::ConnPtr> {
                            // Looked up at each use; the shared session bus steps in when Init was
                            // given no connection.
                            if (conn_) return conn_;
                            return bus::SessionBus();
                          },
                          [](int type, core::MsgData data) { core::Post(type, std::move(data)); }});
  // A directory from the options is captured by value. Without one the path is worked out anew at
  // each request, so it follows the current setting and $USER.
  files_ = std::make_unique<AppFiles>(AppFiles::Deps{&sess_, [cache = options_.loop.cache_dir] {
                                                       return cache.empty() ? TernCloudCacheDir()
                                                                            : cache;
                                                     }});
  // Created last, since the loop calls back into this object and its tasks use the members set up
  // above.
  loop_ = TaskLoop::Create(*this, options_.loop);
  loop_->InitBackendCfg();
}

std::int64_t Daemon::LastSyncTm() {
  auto lock = proxy_.PropLock();
  return last_sync_tm_;
}

std::optional<bus::VariantMap> Daemon::UserData() {
  auto lock = proxy_.PropLock();
  return user_info_;
}

void Daemon::RefreshUserData() { proxy_.SetMapProp(user_info_, "UserData", sess_.PublicView()); }

void Daemon::SetLastSyncTm(std::int64_t unix_seconds) {
  proxy_.SetInt64Prop(last_sync_tm_, "LastSyncTime", unix_seconds);
}

Result<> Daemon::EmitLoginStatus(std::int32_t status) {
  return proxy_.SignalEmit("LoginStatus", {bus::Value(status)});
}

Result<> Daemon::EmitLoginState(std::int32_t type) {
  // The signal belongs to the account service's path and interface, not to this object's, so it
  // goes out on the connection directly and not through proxy_.
  if (!conn_) return Fail("no bus connection");
  std::vector<bus::Value> args{bus::Value(type)};
  // A sign-in carries three arguments: the type, NexusID and UID. Any other type carries the type
  // and one empty string. The lock ends with the block, before the signal is sent.
  if (type == 1) {
    std::shared_lock lock(session::SessionLock());
    args.emplace_back(sess_.NexusID);
    args.emplace_back(sess_.UID);
  } else {
    args.emplace_back(std::string());
  }
  return conn_->Emit(kAccountPath, kAccountInterface, "LoginState", std::move(args));
}

Result<> Daemon::PullMsg() {
  if (!puller_) return Fail(errno_::ErrRecordNotExist);
  return puller_->PullMsg();
}

Result<> Daemon::RefreshWhiteList() { return whitelist_.RefreshWhiteList(&access_, &osinfo_); }

void Daemon::RefreshSwitcher() { cloud::RefreshSwitcher(switcher_, &access_, whitelist_); }

Result<> Daemon::Logout() {
  auto token = sess_.Token();
  if (!token) {
    LOG_ERROR("Dbus Logout fail err={}", token.error().Text());
    return Fail(token.error());
  }
  LOG_DEBUG("send MsgSessionClear===");
  // Success means only that the request is queued; the record stays as it is until SessionClear
  // runs.
  core::Post(core::MsgSessionClear, *token);
  return {};
}

void Daemon::SessionClear() {
  LOG_INFO("session clear: sign-out triggered");
  // The record is cleared with the token it holds now, in the same hold of
  // the session lock that reads the token and session ID for the server
  // sign-outs: a renewal that replaced the token since the sign-out was
  // asked for cannot keep the session alive.
  auto cleared = sess_.ClearCurrent();
  // Without a cleared session the run ends before any signal or server call, so nothing is
  // announced.
  if (!cleared) {
    LOG_WARN("TernCloudToken 和SessionID  session 被清空完毕");
    return;
  }
  // Copied out because the two tasks below capture them by value and may still run after this
  // function has returned. A failure to store the cleared record is logged and does not stop the
  // sign-out.
  const std::string session_id = cleared->session_id;
  const std::string token = cleared->token;
  if (!cleared->stored) LOG_DEBUG("session clear fail err={}", cleared->stored.error().Text());

  runtime::Go(kGuardAccountLogout, [session_id] {
    const std::string base = env::Get(env::kOauthUri);
    auto r = net::HTTPCall("GET", base + "/oauth2/logout", net::StrMap{{"Referer", base}},
                           std::nullopt, std::nullopt, net::StrMap{{"halcyon", session_id}});
    if (r) {
      LOG_DEBUG("orreryid logout success, data:[{}]", MaskBody(*r));
    } else {
      LOG_DEBUG("orreryid logout failed, error:[{}]", r.error().Text());
    }
  });

  // The profile is rebuilt before the signals go out, so a listener that reads UserData on hearing
  // one finds the signed-out state.
  RefreshUserData();
  auto status = EmitLoginStatus(kStatusSignedOut);
  LOG_DEBUG("emit LoginStatus 3 result={}", status ? "ok" : status.error().Text());
  if (auto r = EmitLoginState(2); !r) {
    LOG_ERROR("Failed to emit logout signal, error:[{}]", r.error().Text());
  }
  RefreshSwitcher();

  runtime::Go(kGuardSessLogout, [token] {
    auto r = client::HTTPCall("GET", client::TernCloudServerAPI() + "/logout",
                              net::StrMap{{"token", token}});
    if (!r) LOG_DEBUG("sess call logout error:[{}]", r.error().Text());
  });
}

void Daemon::TernCloudTokenErrLogout() {
  {
    // The test and the clearing share one exclusive hold; otherwise a sign-in that stored its
    // token between them would be wiped. Only a record with a user name and no token is cleared.
    // There is no token to sign out with, so no server is called.
    std::unique_lock lock(session::SessionLock());
    if (!sess_.TernCloudToken.empty() || sess_.Username.empty()) return;
    sess_.emptyLocked();
  }
  RefreshUserData();
  auto status = EmitLoginStatus(kStatusSignedOut);
  LOG_DEBUG("[TernCloudTokenErrLogout] emit LoginStatus 3 result={}",
            status ? "ok" : status.error().Text());
  auto state = EmitLoginState(2);
  LOG_DEBUG("[TernCloudTokenErrLogout] emit LoginState 2 result={}",
            state ? "ok" : state.error().Text());
  if (!state) {
    LOG_ERROR("[TernCloudTokenErrLogout] Failed to emit logout signal, error:[{}]",
              state.error().Text());
  }
}

void Daemon::MonitorLogin() {
  if (!conn_) return;
  const std::string rule = std::string("type='signal',sender='") + kAccountName + "',path='" +
                           kAccountPath + "',interface='" + kAccountInterface +
                           "',member='LoginState'";
  auto watch = bus::WatchSignals(conn_, rule, kSignalQueue, kGuardMonitor,
                                 [this](const bus::Message& m) { OnLoginState(m); });
  // Without the subscription the ticker is not started either.
  if (!watch) {
    LOG_ERROR("sync add match signal error: {}", watch.error().Text());
    return;
  }

  // This renewal runs at every start, even if today's is already done. A failure does not keep the
  // ticker from starting.
  if (auto r = AutoRenewalSess(); !r)
    LOG_ERROR("AutoRenewalSess fail err={},continue", r.error().Text());

  login_state_watch_ = std::move(*watch);
  // A tick with nothing to do (signed out, or signed in with the day's
  // renewal done and the expiry far) is decided on the loop and wakes no
  // worker.
  monitor_ticker_ = std::make_unique<runtime::Ticker>(
      kMonitorPeriod, kGuardMonitor, [this] { MonitorTick(); },
      [this] { return MonitorTickDue(); });
}

void Daemon::MonitorTick() {
  // One check at a time: a renewal that waits for the server would otherwise
  // be joined by another every tick, all racing on the token and holding
  // workers that also serve bus calls.
  if (check_running_.exchange(true)) {
    LOG_DEBUG("expiry check still running, tick skipped");
    return;
  }
  // Clears the flag on every way out, including the early return below and an exception; a flag
  // left set would make all later ticks skip. It is created after the skip test, so a skipped tick
  // cannot clear the flag of the check that is running.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{check_running_};

  // Works on a copy, so no session lock is held during the calls below, which take it themselves
  // or wait for the server.
  session::SessionData snap = sess_.Snapshot();
  const TickWork work = WorkAt(snap.NexusID, snap.TernCloudLogin, snap.Expiry,
                               snap.RefreshSessionTime, options_.now());
  if (work.logout) {
    if (auto r = Logout(); !r) {
      LOG_ERROR("utDaemon.Logout fail err={}", r.error().Text());
      return;
    }
  }
  if (work.renew) {
    if (auto r = AutoRenewalSess(); !r) {
      LOG_ERROR("AutoRenewalSess fail err={},continue", r.error().Text());
    }
  }
}

bool Daemon::MonitorTickDue() {
  // Asked on the event loop, which must not wait: a session lock held by a
  // writer (a keyring save) lets the worker decide.
  std::shared_lock lock(session::SessionLock(), std::try_to_lock);
  // Answering true costs at most one needless worker run, as MonitorTick takes its own snapshot
  // and decides again; false could drop a tick that had work.
  if (!lock.owns_lock()) return true;
  const TickWork work = WorkAt(sess_.NexusID, sess_.TernCloudLogin, sess_.Expiry,
                               sess_.RefreshSessionTime, options_.now());
  return work.logout || work.renew;
}

void Daemon::OnLoginState(const bus::Message& msg) {
  // Compared here as well as in the match rule, because this method is public and may be handed a
  // message that no rule has filtered.
  if (msg.path != kAccountPath || msg.interface != kAccountInterface ||
      msg.member != "LoginState") {
    return;
  }
  LOG_DEBUG("LoginState signal sender={} name={}.{} path={} body={}", msg.sender, msg.interface,
            msg.member, msg.path, MessageBody(msg));
  if (msg.args.empty()) return;
  auto type = msg.args[0].AsInt32();
  if (!type) return;
  if (*type == 2) {
    std::string nexus_id, token;
    {
      // Both values are read in one hold, so they belong to the same session.
      std::shared_lock lock(session::SessionLock());
      nexus_id = sess_.NexusID;
      token = sess_.TernCloudToken;
    }
    // SessionClear emits LoginState 2 itself. Should that signal arrive here, the record is
    // already empty and no second clear is posted.
    if (nexus_id.empty()) return;
    SetLastSyncTm(0);
    LOG_DEBUG("send MsgSessionClear===");
    core::Post(core::MsgSessionClear, token);
  } else if (*type == 1) {
    // On a sign-in the property takes over the time kept by the switcher; an equal time is left
    // alone.
    const std::int64_t stored = switcher_.LastSyncTm();
    if (stored != LastSyncTm()) SetLastSyncTm(stored);
  }
}

Result<> Daemon::AutoRenewalSess() {
  {
    std::shared_lock lock(session::SessionLock());
    LOG_DEBUG("AutoRenewalSess before: {}", sess_.ForLog());
  }
  // Only an expired login leads to a sign-out and an error. Any other failure, such as an
  // unreachable server, is logged and the session kept, so a successful return does not prove that
  // the session was renewed.
  if (auto r = sess_.RefreshSession(); !r) {
    if (r.error().Is(errno_::ErrLoginExpired)) {
      if (auto out = Logout(); !out) LOG_ERROR("utDaemon.Logout fail err={}", out.error().Text());
      return Fail(session::ErrNoLogin);
    }
    LOG_ERROR("RefreshSession fail err={}", r.error().Text());
  }
  RefreshUserData();
  std::shared_lock lock(session::SessionLock());
  LOG_DEBUG("AutoRenewalSess after: {}", sess_.ForLog());
  return {};
}

void Daemon::TaskDealing() { loop_->TaskDealing(); }

// The token is copied and the lock released before the exchange, so writers of the session do not
// wait for it. An empty result stands for any failure.
std::string Daemon::GetAccessToken() {
  std::string token;
  {
    std::shared_lock lock(session::SessionLock());
    token = sess_.TernCloudToken;
  }
  auto r = GetNexusAccessToken(token);
  return r ? *r : std::string();
}

session::UserInfo Daemon::GetUserInfo() const {
  session::UserInfo info;
  // One hold covers both fields, so the user ID and the region come from the same session.
  std::shared_lock lock(session::SessionLock());
  info.UserID = session::ParseUserID(sess_.UID);
  info.Region = sess_.Region;
  info.HardwareID = hw_.ID;
  return info;
}

Result<std::unique_ptr<Daemon>> newDaemon(const hardware::Hardware& hw, session::SessionData& sess,
                                          Daemon::Options options) {
  // Everything that can fail is fetched before the object is built, so an error leaves no
  // half-made daemon behind.
  auto conn = bus::SessionBus();
  if (!conn) return Fail(conn.error());
  if (auto c = config::InitTernCloudConf(); !c) return Fail(c.error());
  auto os = FetchOsInfo();
  if (!os) return Fail("os info fetch error:[" + os.error().Text() + "]");
  // Filled in before construction because the switcher takes home in the constructor. An unset
  // HOME becomes an empty string, as a std::string must not be made from a null pointer.
  if (options.home.empty()) {
    const char* home = std::getenv("HOME");
    options.home = home ? home : "";
  }
  auto d = std::make_unique<Daemon>(hw, sess, std::move(options));
  d->Init(*conn, *os);
  return d;
}

std::pair<std::unique_ptr<Daemon>, std::function<Result<>()>> NewTernCloudDaemon(
    const hardware::Hardware& hw, session::SessionData& sess) {
  auto d = newDaemon(hw, sess);
  if (!d) LOG_FATAL("failed to new daemon:{}", d.error().Text());
  // Moving the unique_ptr does not move the daemon, so the pointer stays valid in the export step
  // for as long as the caller keeps the first half of the pair alive.
  Daemon* raw = d->get();
  return {std::move(*d), [raw]() -> Result<> {
            auto r = raw->Export();
            if (!r) LOG_FATAL("failed to export manager bus:{}", r.error().Text());
            return r;
          }};
}

}  // namespace orrery::cloud
