/*
 * Keeps the published sign-in and developer-mode state in step with two signal sources. NewClient
 * reads the developer mode in the background and then watches the helper on the system bus;
 * Monitor watches LoginState on the session bus, and each such signal leads to NotifyLoginChange,
 * which copies the global session into the properties. Hooks set by start-up are shared under
 * hooks_mu_ and copied out before they are called. The signal watches are kept in the object,
 * under the same mutex.
 */
#include "account/orreryid.h"

#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "helperclient/helper_client.h"
#include "runtime/workers.h"
#include "session/session_data.h"

namespace orrery::account {
namespace {

constexpr std::size_t kLoginStateQueue = 20;
constexpr std::size_t kHelperSignalQueue = 10;

}  // namespace

OrreryID::OrreryID(bus::ConnPtr conn, const hardware::Hardware& hw)
    : session_bus_(std::move(conn)), hardware_(hw), hardware_id_(hw.ID) {}

OrreryID::~OrreryID() = default;

Result<std::shared_ptr<OrreryID>> OrreryID::NewClient(const hardware::Hardware& hw) {
  auto conn = bus::SessionBus();
  if (!conn) {
    LOG_ERROR("get session bus failed:{}", conn.error().Text());
    return Fail(conn.error());
  }
  // The constructor is private, so make_shared could not reach it. The object must be owned by a
  // shared_ptr for the weak pointer here and for shared_from_this() in requestQuickSync.
  std::shared_ptr<OrreryID> self(new OrreryID(*conn, hw));
  std::weak_ptr<OrreryID> weak = self;
  runtime::Go("monitorHelper fail err=", [weak] {
    // The helper is asked before the weak pointer is locked, so a slow answer does not keep the
    // object alive.
    auto dev = helperclient::IsDeveloperMode();
    auto self = weak.lock();
    if (!self) return;
    if (!dev) {
      LOG_WARN("get developer mode fail err={}", dev.error().Text());
      return;  // the helper is not reachable: DeviceUnlocked stays false, no mirror
    }
    self->proxy_.SetBoolProp(self->device_unlocked_, "DeviceUnlocked", *dev);
    self->monitorHelper();
  });
  return self;
}

// Failures are only logged, as this runs in the background with no caller to report to.
// DeviceUnlocked then keeps the value read at start.
void OrreryID::monitorHelper() {
  auto conn = bus::SystemBus();
  if (!conn) {
    LOG_ERROR("Failed to connect system bus:{}", conn.error().Text());
    return;
  }
  auto rule =
      fmt::format("type='signal',interface='{}',member='PropertiesChanged',path='{}',sender='{}'",
                  bus::kPropertiesInterface, helperclient::kHelperPath, helperclient::kHelperName);
  auto watch = bus::WatchSignals(
      *conn, rule, kHelperSignalQueue, "monitorHelper fail err=", [this](const bus::Message& m) {
        // PropertiesChanged carries the interface name first and the map of changed values second.
        // A signal without a boolean DeveloperMode leaves the property as it is.
        auto changed = m.args.size() >= 2 ? m.args[1].AsMap() : std::nullopt;
        if (!changed) return;
        auto it = changed->find("DeveloperMode");
        if (it == changed->end() || !it->second.AsBool()) return;
        proxy_.SetBoolProp(device_unlocked_, "DeviceUnlocked", *it->second.AsBool());
      });
  if (!watch) {
    LOG_ERROR("Failed to add match for helper signal:{}", watch.error().Text());
    return;
  }
  std::lock_guard lock(hooks_mu_);
  watches_.push_back(std::move(*watch));
}

Result<> OrreryID::Export() { return proxy_.SetupDBus(session_bus_, this); }

// An empty function is ignored and the earlier generator stays, whereas SetRenewal and
// SetQuickSync accept an empty one and so clear their hook.
void OrreryID::SetTokenGenerator(TokenGenerator fn) {
  if (!fn) return;
  std::lock_guard lock(hooks_mu_);
  token_generator_ = std::move(fn);
}

void OrreryID::SetRenewal(Renewal fn) {
  std::lock_guard lock(hooks_mu_);
  renewal_ = std::move(fn);
}

void OrreryID::SetQuickSync(QuickSync fn) {
  std::lock_guard lock(hooks_mu_);
  quick_sync_ = std::move(fn);
}

void OrreryID::renewSession() {
  Renewal renew;
  {
    // The hook is copied under the lock and called outside it, so a long renewal does not block
    // the setters, nor deadlock if it calls one of them.
    std::lock_guard lock(hooks_mu_);
    renew = renewal_;
  }
  if (renew) (void)renew();
}

// The request never waits for room in the queue: LocalBindCheck is called
// by the greeter and the lock screen at will, refused callers included, and
// a waiting request would hold a worker until the sync loop catches up. A
// full queue already holds quick syncs enough.
void OrreryID::requestQuickSync() {
  QuickSync put;
  {
    std::lock_guard lock(hooks_mu_);
    put = quick_sync_;
  }
  // Capturing self keeps the object, and with it quick_sync_mu_, alive until the task ends.
  runtime::Go("LocalBindCheck quick sync panic:", [this, self = shared_from_this(), put] {
    LOG_DEBUG("进入控制中心dbus接口信号触发开始....");
    std::unique_lock busy(quick_sync_mu_, std::try_to_lock);
    if (!busy.owns_lock()) {
      LOG_DEBUG("quick sync request dropped: another one is being queued");
    } else if (put && !put()) {
      LOG_DEBUG("quick sync request dropped: the queue is full");
    }
    LOG_DEBUG("进入控制中心dbus接口信号触发结束....");
  });
}

void OrreryID::NotifyLoginChange() {
  auto& s = session::SessionGlobal();
  bus::VariantMap data = s.OrreryIDData();
  bool logged_in;
  {
    std::shared_lock lock(session::SessionLock());
    // Being signed in means having a NexusID; SessionID is not looked at.
    logged_in = !s.NexusID.empty();
  }
  proxy_.SetMapProp(user_info_, "UserInfo", std::move(data));
  proxy_.SetBoolProp(is_login_, "IsLogin", logged_in);
}

// Judges by the published UserInfo, not by the session itself, so the answer is false until
// NotifyLoginChange has run once.
bool OrreryID::isUserValid() {
  session::UserInfo info;
  {
    auto lock = proxy_.PropLock();
    if (!user_info_) return false;
    info.FromDBus(bus::Value(*user_info_));
  }
  return info.IsLoggedIn && info.UserID > 0;
}

void OrreryID::onLoginStateSignal(const bus::Message& m) {
  if (m.path != kPath || m.interface != kInterface || m.member != "LoginState") return;
  std::string body;
  for (const auto& a : m.args) body += a.ToString() + " ";
  LOG_DEBUG("---【login-state】 get signal from {}, name:[{}.{}], path:[{}], body:{{ {} }} ---",
            m.sender, m.interface, m.member, m.path, body);
  auto v = m.args.empty() ? std::nullopt : m.args[0].AsInt32();
  // A signal whose first argument is not an int32 is ignored. Any int32 leads to a refresh: 1 and
  // 2 differ only in the log line, because the new state is read from the session.
  if (!v) return;
  if (*v == 1)
    LOG_DEBUG("orreryid 触发信号登录");
  else if (*v == 2)
    LOG_DEBUG("orreryid 触发信号登出");
  NotifyLoginChange();
}

// The rule names this service itself as sender, so the watcher reacts to LoginState signals sent
// under its own bus name. Unlike monitorHelper, a failure goes back to the caller.
Result<> OrreryID::Monitor() {
  auto rule = fmt::format("type='signal',interface='{}',member='LoginState',path='{}',sender='{}'",
                          kInterface, kPath, kName);
  auto watch = bus::WatchSignals(session_bus_, rule, kLoginStateQueue, "orreryid Monitor fail err=",
                                 [this](const bus::Message& m) { onLoginStateSignal(m); });
  if (!watch) {
    LOG_ERROR("sync add match signal error:{}", watch.error().Text());
    return Fail(watch.error());
  }
  std::lock_guard lock(hooks_mu_);
  watches_.push_back(std::move(*watch));
  return {};
}

}  // namespace orrery::account
