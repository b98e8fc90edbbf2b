#include "account/orreryid.h"

#include <algorithm>

#include "base/config.h"
#include "base/gojson.h"
#include "base/log.h"
#include "base/mask.h"
#include "bus/identity.h"
#include "cloud/daemon.h"
#include "helperclient/helper_client.h"
#include "net/errno.h"
#include "runtime/channel.h"
#include "runtime/workers.h"
#include "session/session_data.h"

namespace orrery::account {
namespace {

constexpr const char* kHelperName = "com.orrery.sync.Helper";
constexpr const char* kHelperPath = "/com/orrery/sync/Helper";

// The map as the debug line shows it, with the session identifier masked.
std::string MapForLog(const bus::VariantMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + (k == "session_id" ? std::string(kMask) : v.ToString());
  }
  return out + "]";
}

std::optional<std::string> StringEntry(const bus::VariantMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.kind() != bus::Value::Kind::kString) return std::nullopt;
  return *it->second.AsString();
}

}  // namespace

OrreryID::OrreryID(bus::ConnPtr conn, const hardware::Hardware& hw)
    : sessionBus(std::move(conn)), hardware(hw), HardwareID(hw.ID) {}

OrreryID::~OrreryID() = default;

Result<std::shared_ptr<OrreryID>> OrreryID::NewClient(const hardware::Hardware& hw) {
  auto conn = bus::SessionBus();
  if (!conn) {
    LOG_ERROR("get session bus failed:{}", conn.error().Text());
    return Fail(conn.error());
  }
  std::shared_ptr<OrreryID> self(new OrreryID(*conn, hw));
  std::weak_ptr<OrreryID> weak = self;
  rt::Go("monitorHelper fail err=", [weak] {
    auto dev = helper_client::IsDeveloperMode();
    auto self = weak.lock();
    if (!self) return;
    if (!dev) {
      LOG_WARN("get developer mode fail err={}", dev.error().Text());
      return;  // the helper is not reachable: DeviceUnlocked stays false, no mirror
    }
    self->proxy_.SetBoolProp(self->deviceUnlocked, "DeviceUnlocked", *dev);
    self->monitorHelper();
  });
  return self;
}

void OrreryID::monitorHelper() {
  auto conn = bus::SystemBus();
  if (!conn) {
    LOG_ERROR("Failed to connect system bus:{}", conn.error().Text());
    return;
  }
  auto rule =
      fmt::format("type='signal',interface='{}',member='PropertiesChanged',path='{}',sender='{}'",
                  bus::kPropertiesInterface, kHelperPath, kHelperName);
  auto slot =
      bus::WatchSignals(*conn, rule, 10, "monitorHelper fail err=", [this](const bus::Message& m) {
        auto changed = m.args.size() >= 2 ? m.args[1].AsMap() : std::nullopt;
        if (!changed) return;
        auto it = changed->find("DeveloperMode");
        if (it == changed->end() || !it->second.AsBool()) return;
        proxy_.SetBoolProp(deviceUnlocked, "DeviceUnlocked", *it->second.AsBool());
      });
  if (!slot) {
    LOG_ERROR("Failed to add match for helper signal:{}", slot.error().Text());
    return;
  }
  std::lock_guard lock(hooks_mu_);
  matches_.push_back(std::move(*slot));
}

Result<> OrreryID::Export() { return proxy_.SetupDBus(sessionBus, this); }

void OrreryID::SetTokenGenerator(TokenGenerator fn) {
  if (!fn) return;
  std::lock_guard lock(hooks_mu_);
  tokenGenerator = std::move(fn);
}

void OrreryID::SetRenewal(Renewal fn) {
  std::lock_guard lock(hooks_mu_);
  renewal_ = std::move(fn);
}

void OrreryID::NotifyLoginChange() {
  auto& s = session::SessionGlobal();
  bus::VariantMap data = s.OrreryIDData();
  bool logged_in;
  {
    std::shared_lock lock(session::SessionLock());
    logged_in = !s.NexusID.empty();
  }
  proxy_.SetMapProp(UserInfo, "UserInfo", std::move(data));
  proxy_.SetBoolProp(IsLogin, "IsLogin", logged_in);
}

bool OrreryID::isUserValid() {
  session::UserInfo info;
  {
    auto lock = proxy_.PropLock();
    if (!UserInfo) return false;
    info.FromDBus(bus::Value(*UserInfo));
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
  if (!v) return;
  if (*v == 1)
    LOG_DEBUG("orreryid 触发信号登录");
  else if (*v == 2)
    LOG_DEBUG("orreryid 触发信号登出");
  NotifyLoginChange();
}

Result<> OrreryID::Monitor() {
  auto rule = fmt::format("type='signal',interface='{}',member='LoginState',path='{}',sender='{}'",
                          kInterface, kPath, kName);
  auto slot = bus::WatchSignals(sessionBus, rule, 20, "orreryid Monitor fail err=",
                                [this](const bus::Message& m) { onLoginStateSignal(m); });
  if (!slot) {
    LOG_ERROR("sync add match signal error:{}", slot.error().Text());
    return Fail(slot.error());
  }
  std::lock_guard lock(hooks_mu_);
  matches_.push_back(std::move(*slot));
  return {};
}

bus::WrapError OrreryID::Set(bus::Sender sender, bus::VariantMap data) {
  auto path = bus::GetDbusSender(sender.name, sessionBus);
  LOG_DEBUG("orreryid set session data:[{}],sender path:[{}]", MapForLog(data), path.value_or(""));
  auto client_id = StringEntry(data, "client_id");
  if (data.empty() || !client_id) return proxy_.NewError(Error("wrong session data"));
  const std::string nexusid = StringEntry(data, "nexusid").value_or("");
  const std::string session_id = StringEntry(data, "session_id").value_or("");

  auto& s = session::SessionGlobal();
  std::string stored_nexus, open_id;
  {
    std::unique_lock lock(session::SessionLock());
    s.SessionID = session_id;
    s.NexusID = nexusid;
    if (auto r = s.saveLocked(); !r) {
      LOG_ERROR("session save fail err={}", r.error().Text());
      return proxy_.NewError(Error("save session fail"));
    }
    stored_nexus = s.NexusID;
    open_id = s.OpenID;
  }
  const auto conf = config::Get();
  LOG_INFO(
      "client_id={},config client_id={}，session.SessionGlobal.NexusID={},nexusid={}==============",
      *client_id, conf->TernCloudClientID, stored_nexus, nexusid);
  if (!client_id->empty() && !nexusid.empty() && *client_id != conf->TernCloudClientID &&
      open_id.empty()) {
    rt::Go("orreryid set login panic:", [this] {
      if (auto e = Login()) LOG_ERROR("d.Login fail err={}", e.body);
    });
    return {};
  }
  LOG_INFO("set 没有触发登陆...");
  return {};
}

bus::MethodResult<std::vector<std::uint8_t>> OrreryID::Get(bus::Sender sender) {
  auto path = bus::GetDbusSender(sender.name, sessionBus);
  LOG_DEBUG("orreryid get session sender path:[{}]", path.value_or(""));
  auto snap = session::SessionGlobal().Snapshot();
  if (snap.NexusID.empty()) return std::vector<std::uint8_t>{};
  nlohmann::json j = {{"SessionID", snap.SessionID},
                      {"NexusID", snap.NexusID},
                      {"UserID", session::ParseUserID(snap.UID)},
                      {"Region", snap.Region},
                      {"Nickname", snap.Nickname},
                      {"ProfileImage", snap.ProfileImage},
                      {"Phone", snap.Phone},
                      {"Mobile", snap.Phone},
                      {"Email", snap.Email},
                      {"WechatNickname", snap.WechatNickname},
                      {"Username", snap.Username},
                      {"HardwareID", snap.HardwareID},
                      {"IsLoggedIn", true}};
  std::string text = gojson::Marshal(j);
  LOG_INFO("-----------------------------session data={}", MaskBody(text));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

bus::WrapError OrreryID::Login() {
  auto r = sessionBus->Call(kCloudName, kCloudPath, kCloudInterface, "Login", {}, bus::kNoTimeout);
  if (!r) {
    LOG_ERROR("orreryid call terncloud fail err={}", r.error().Text());
    return proxy_.NewError(r.error());
  }
  return {};
}

bus::WrapError OrreryID::Logout() {
  if (auto r = terncloud::TernCloudLogout(); !r) return proxy_.NewError(r.error());
  return {};
}

bus::WrapError OrreryID::FlushUseInfo(bus::Sender sender) {
  if (auto r = bus::RequireExecutable(sessionBus, sender.name, {kControlCenter}); !r)
    return bus::GenErrorByErr(r.error());
  Renewal renew;
  {
    std::lock_guard lock(hooks_mu_);
    renew = renewal_;
  }
  if (!renew) return bus::GenErrorByErr(Error("session renewal not available"));
  if (auto r = renew(); !r) return bus::GenErrorByErr(r.error());
  return {};
}

bus::WrapError OrreryID::ConfirmPrivacy(std::string key) {
  if (auto r = helper_client::ConfirmPrivacy(key); !r) return proxy_.NewError(r.error());
  return {};
}

bus::MethodResult<bool> OrreryID::HasConfirmPrivacy(std::string key) {
  auto r = helper_client::HasConfirmPrivacy(key);
  if (!r) return tl::unexpected(proxy_.NewError(r.error()));
  return *r;
}

bus::PropSpec OrreryID::MakePropSpec() {
  bus::PropSpec table;
  table[kInterface]["HardwareID"] = bus::Prop(&HardwareID);
  table[kInterface]["IsLogin"] = bus::Prop(&IsLogin);
  table[kInterface]["UserInfo"] = bus::Prop(&UserInfo);
  table[kInterface]["DeviceUnlocked"] = bus::Prop(&deviceUnlocked);
  return table;
}

std::vector<bus::SignalSpec> OrreryID::MakeSignals() {
  return {
      {"Error", {{"errType", "i", "out"}, {"errMsg", "s", "out"}}},
      {"LoginState", {{"loginType", "i", "out"}, {"NexusID", "s", "out"}, {"UID", "s", "out"}}},
  };
}

bus::MethodTable OrreryID::MakeMethods() {
  return {
      bus::Method("Set", this, &OrreryID::Set).SecretKey("session_id"),
      bus::Method("Get", this, &OrreryID::Get),
      bus::Method("Login", this, &OrreryID::Login),
      bus::Method("Logout", this, &OrreryID::Logout),
      bus::Method("FlushUseInfo", this, &OrreryID::FlushUseInfo),
      bus::Method("ConfirmPrivacy", this, &OrreryID::ConfirmPrivacy),
      bus::Method("HasConfirmPrivacy", this, &OrreryID::HasConfirmPrivacy),
  };
}

Result<> Monitor(std::function<void()> sync_notify, std::shared_ptr<OrreryID> account) {
  auto conn = bus::SessionBus();
  if (!conn) {
    LOG_ERROR("dbus_conn.SessionBus fail err={}", conn.error().Text());
    return Fail(conn.error());
  }
  auto rule = fmt::format("type='signal',interface='{}',member='PropertiesChanged'",
                          bus::kPropertiesInterface);
  auto watch =
      bus::WatchSignals(*conn, rule, 10, "common Monitor fail err=",
                        [sync_notify = std::move(sync_notify), account](const bus::Message& m) {
                          auto changed = m.args.size() >= 2 ? m.args[1].AsMap() : std::nullopt;
                          if (!changed || !changed->contains("UserData")) return;
                          LOG_DEBUG("session user info update =========v={}", "(profile changed)");
                          if (sync_notify) sync_notify();
                          if (account) account->NotifyLoginChange();
                        });
  // A failure to add the match goes unnoticed; the watcher then sees nothing.
  // Kept for the life of the process.
  static auto* mu = new std::mutex;
  static auto* keep = new std::vector<bus::SignalWatch>;
  std::lock_guard lock(*mu);
  if (watch) keep->push_back(std::move(*watch));
  return {};
}

}  // namespace orrery::account
