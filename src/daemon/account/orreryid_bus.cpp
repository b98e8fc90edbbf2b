// The bus side of the account service: method handlers, the property table,
// the signal list and the method table. Every handler reads its arguments,
// checks its caller where the method is restricted, then acts.
#include <mutex>
#include <shared_mutex>

#include "account/orreryid.h"
#include "base/config.h"
#include "base/gojson.h"
#include "base/log.h"
#include "base/mask.h"
#include "bus/identity.h"
#include "helperclient/helper_client.h"
#include "runtime/workers.h"
#include "session/session_data.h"

namespace orrery::account {
namespace {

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

// A missing key and a value of another type give the same nullopt, so callers treat a numeric
// nexusid as if it were absent.
std::optional<std::string> StringEntry(const bus::VariantMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.kind() != bus::Value::Kind::kString) return std::nullopt;
  return *it->second.AsString();
}

}  // namespace

// Stores the identifiers of a web sign-in and, if needed, starts the cloud sign-in. The client_id
// key must be present as a string, though it may be empty. An absent nexusid or session_id counts
// as "" and overwrites the stored one.
bus::WrapError OrreryID::Set(bus::Sender sender, bus::VariantMap data) {
  auto path = bus::GetDbusSender(sender.name, session_bus_);
  LOG_DEBUG("orreryid set session data:[{}],sender path:[{}]", MapForLog(data), path.value_or(""));
  auto client_id = StringEntry(data, "client_id");
  if (data.empty() || !client_id) return proxy_.NewError(Error("wrong session data"));
  const std::string nexusid = StringEntry(data, "nexusid").value_or("");
  const std::string session_id = StringEntry(data, "session_id").value_or("");

  auto& s = session::SessionGlobal();
  std::string stored_nexus, open_id;
  {
    // One exclusive lock spans both assignments and the save, so readers do not see the identifier
    // of one sign-in beside that of another. The values needed later are copied out, which keeps
    // the lock free of the logging and sign-in below.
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
  // Sign-in starts only for identifiers from another client while no OpenID is stored. With "desk"
  // configured, client_id "web" and a nexusid start it; client_id "desk", an empty nexusid or an
  // existing OpenID do not.
  if (!client_id->empty() && !nexusid.empty() && *client_id != conf->TernCloudClientID &&
      open_id.empty()) {
    // Login() waits without a timeout, so it runs on a worker and Set answers at once. Its failure
    // can therefore only be logged.
    runtime::Go("orreryid set login panic:", [this] {
      if (auto e = Login()) LOG_ERROR("d.Login fail err={}", e.body);
    });
    return {};
  }
  LOG_INFO("set 没有触发登陆...");
  return {};
}

// Returns the session as the bytes of a JSON text. Being signed out is no error: the caller gets
// an empty array and has to test for that before parsing.
bus::MethodResult<std::vector<std::uint8_t>> OrreryID::Get(bus::Sender sender) {
  auto path = bus::GetDbusSender(sender.name, session_bus_);
  LOG_DEBUG("orreryid get session sender path:[{}]", path.value_or(""));
  auto snap = session::SessionGlobal().Snapshot();
  if (snap.NexusID.empty()) return std::vector<std::uint8_t>{};
  // All fields come from one snapshot, so they belong to the same session. UserID is parsed from
  // the textual UID, the phone number appears under two keys, and IsLoggedIn can be a constant
  // because an empty NexusID has already returned.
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

// Forwards to the cloud service and waits as long as it takes, which occupies the calling worker
// for that time. IsLogin and UserInfo are not touched here; they follow once a LoginState signal
// reaches the watcher.
bus::WrapError OrreryID::Login() {
  auto r = session_bus_->Call(core::kCloud.name, core::kCloud.path, core::kCloud.interface, "Login",
                              {}, bus::kNoTimeout);
  if (!r) {
    LOG_ERROR("orreryid call terncloud fail err={}", r.error().Text());
    return proxy_.NewError(r.error());
  }
  return {};
}

bus::WrapError OrreryID::Logout() {
  if (auto r = core::CloudLogout(); !r) return proxy_.NewError(r.error());
  return {};
}

// The caller check comes first, so a refused caller cannot trigger a renewal. In contrast to
// renewSession, which drops the result, a missing hook and a failed renewal are both reported.
bus::WrapError OrreryID::FlushUseInfo(bus::Sender sender) {
  if (auto r = bus::RequireExecutable(session_bus_, sender.name, {kControlCenter}); !r)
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
  if (auto r = helperclient::ConfirmPrivacy(key); !r) return proxy_.NewError(r.error());
  return {};
}

// The error branch is wrapped in tl::unexpected because the method result holds either the flag or
// a bus error; a plain false means the helper answered no.
bus::MethodResult<bool> OrreryID::HasConfirmPrivacy(std::string key) {
  auto r = helperclient::HasConfirmPrivacy(key);
  if (!r) return tl::unexpected(proxy_.NewError(r.error()));
  return *r;
}

// The table holds pointers to the members, not copies, so the fields must stay in place for as
// long as the object is exported.
bus::PropSpec OrreryID::MakePropSpec() {
  bus::PropSpec table;
  table[kInterface]["HardwareID"] = bus::Prop(&hardware_id_);
  table[kInterface]["IsLogin"] = bus::Prop(&is_login_);
  table[kInterface]["UserInfo"] = bus::Prop(&user_info_);
  table[kInterface]["DeviceUnlocked"] = bus::Prop(&device_unlocked_);
  return table;
}

// The first LoginState argument has type "i", which is what onLoginStateSignal reads with
// AsInt32(); changing it here would make the watcher ignore the signal.
std::vector<bus::SignalSpec> OrreryID::MakeSignals() {
  return {
      {"Error", {{"errType", "i", "out"}, {"errMsg", "s", "out"}}},
      {"LoginState", {{"loginType", "i", "out"}, {"NexusID", "s", "out"}, {"UID", "s", "out"}}},
  };
}

// The interface. Secret arguments are marked here; the call monitor logs
// them masked.
bus::MethodTable OrreryID::MakeMethods() {
  // Secret positions count from zero over the bus arguments, without the sender: Checkpwd(sender,
  // password) marks 0. For UpdatePhoneEmail, 1, 2 and 3 are the code, the password token and the
  // bind key, while the phone or email at 0 is left unmarked. SecretKey marks a single entry of a
  // map argument. When parameters are added or moved, these positions must be adjusted with them.
  return {
      bus::Method("Set", this, &OrreryID::Set).SecretKey("session_id"),
      bus::Method("Get", this, &OrreryID::Get),
      bus::Method("Login", this, &OrreryID::Login),
      bus::Method("Logout", this, &OrreryID::Logout),
      bus::Method("FlushUseInfo", this, &OrreryID::FlushUseInfo),
      bus::Method("ConfirmPrivacy", this, &OrreryID::ConfirmPrivacy),
      bus::Method("HasConfirmPrivacy", this, &OrreryID::HasConfirmPrivacy),
      bus::Method("Checkpwd", this, &OrreryID::Checkpwd).Secret({0}),
      bus::Method("SetPassword", this, &OrreryID::SetPassword).Secret({0}),
      bus::Method("ResetPassword", this, &OrreryID::ResetPassword).SecretAll(),
      bus::Method("SendCode", this, &OrreryID::SendCode),
      bus::Method("UpdatePhoneEmail", this, &OrreryID::UpdatePhoneEmail).Secret({1, 2, 3}),
      bus::Method("UnBindPlatform", this, &OrreryID::UnBindPlatform),
      bus::Method("DeviceList", this, &OrreryID::DeviceList),
      bus::Method("DeviceRemove", this, &OrreryID::DeviceRemove),
      bus::Method("MeteInfo", this, &OrreryID::MeteInfo),
      bus::Method("GetRSAKey", this, &OrreryID::GetRSAKey),
      bus::Method("BindLocalUUid", this, &OrreryID::BindLocalUUid),
      bus::Method("UnBindLocalUUid", this, &OrreryID::UnBindLocalUUid),
      bus::Method("LocalBindCheck", this, &OrreryID::LocalBindCheck),
      bus::Method("UnlockDevice", this, &OrreryID::UnlockDevice),
  };
}

}  // namespace orrery::account
