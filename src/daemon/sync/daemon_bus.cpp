// The bus side of the sync service: method handlers, the property table,
// the signal list and the method table.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "client/cloud_call.h"
#include "core/services.h"
#include "net/http_client.h"
#include "sync/daemon.h"
#include "sync/errors.h"

namespace orrery::sync {
namespace {

// Largest answer of the machine-status request that is read.
constexpr std::size_t kMachineAnswerLimit = 64 * 1024;

// Folds case one byte at a time, so "Online" equals "online". The sizes are compared first because
// std::equal walks the whole of a and would run past the end of a shorter b.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters where char is signed: a byte above 0x7F would become negative, and
           // std::tolower is undefined for negative values other than EOF.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A text entry of a message: the exact name first, else the first name
// equal without regard to case. Entries of another type count as absent.
std::string TextEntry(const bus::VariantMap& m, std::string_view name) {
  const bus::Value* found = nullptr;
  if (auto it = m.find(std::string(name)); it != m.end()) {
    found = &it->second;
  } else {
    for (const auto& [k, v] : m) {
      if (EqualFold(k, name)) {
        found = &v;
        break;
      }
    }
  }
  // An absent entry reads as the empty string, the same as an entry of another type. In OnMessage
  // an empty action matches no branch, so such a message does nothing.
  if (found == nullptr) return {};
  // The value may itself wrap another one. One layer is opened, so text is found whether it
  // arrives bare or wrapped.
  const bus::Value* inner = found->Inner() != nullptr ? found->Inner() : found;
  const std::string* s = inner->AsString();
  return s != nullptr ? *s : std::string();
}

}  // namespace

// The entries are built from the addresses of the daemon's own members, so the table belongs to
// this one Daemon object.
bus::PropSpec Daemon::MakePropSpec() {
  bus::PropSpec table;
  auto& props = table[kDBusInterface];
  props["State"] = bus::Prop(&state_);
  props["LastSyncTime"] = bus::Prop(&lastSyncTime_);
  auto user = bus::Prop(&userInfo_);
  user.on_change = [](const std::string& name, const bus::Value& value) {
    LOG_INFO("{} changed to: {}", name, value.ToString());
  };
  // The callback has to be set before this move, which hands the entry over to the table.
  props["UserInfo"] = std::move(user);
  props["MachineName"] = bus::Prop(&machineName_);
  return table;
}

// The signatures must agree with the arguments given to Emit: emitSwitcherChange sends a string
// and a boolean ("s", "b"), OnCancel sends none. "a(sisx)" is an array of structs of string,
// int32, string and int64: module, code, message and time, in the order LastRun fills them.
std::vector<bus::SignalSpec> Daemon::MakeSignals() {
  return {
      {"SwitcherChange", {{"switcher", "s", ""}, {"enabled", "b", ""}}},
      {"LoginCancel", {}},
      // The end of every run, with what it did to each module (the
      // entries LastRun answers from then on).
      {"RunEnded", {{"modules", "a(sisx)", ""}}},
  };
}

// Each entry binds a bus name to a member function of this object, so the table must not be used
// after the daemon is gone.
bus::MethodTable Daemon::MakeMethods() {
  return {
      bus::Method("Register", this, &Daemon::Register),
      bus::Method("SwitcherSet", this, &Daemon::SwitcherSet),
      bus::Method("SwitcherGet", this, &Daemon::SwitcherGet),
      bus::Method("SwitcherDump", this, &Daemon::SwitcherDump),
      bus::Method("Login", this, &Daemon::Login),
      bus::Method("Logout", this, &Daemon::Logout),
      bus::Method("OnCancel", this, &Daemon::OnCancel),
      // The message carries the account's access token.
      bus::Method("OnMessage", this, &Daemon::OnMessage).SecretAll(),
      bus::Method("IsOnline", this, &Daemon::IsOnline),
      bus::Method("SyncNow", this, &Daemon::SyncNow),
      bus::Method("ListVersions", this, &Daemon::ListVersions),
      bus::Method("ListVersionsPage", this, &Daemon::ListVersionsPage),
      bus::Method("Restore", this, &Daemon::Restore),
      bus::Method("Diff", this, &Daemon::Diff),
      bus::Method("LastRun", this, &Daemon::LastRun),
      bus::Method("RegisteredModules", this, &Daemon::RegisteredModules),
  };
}

bus::WrapError Daemon::Register(bus::Sender caller, std::string name, std::string path) {
  LOG_DEBUG("[Register] args: {} {} {}", caller.name, name, path);
  // The bus name stored with the module is the sender's, not an argument. The caller chooses just
  // the module name and the object path.
  if (core_) (void)core_->Register(name, sync::ModuleBusInfo{caller.name, path});
  return {};
}

void Daemon::emitSwitcherChange(const std::string& name, bool enabled) {
  if (auto r = conn_->Emit(kDBusPath, kDBusInterface, "SwitcherChange",
                           {bus::Value(name), bus::Value(enabled)});
      !r) {
    // A lost signal is logged and not returned, because SwitcherSet has already stored the switch
    // by the time it calls this.
    LOG_WARN("Failed to emit switcher change signal:{}", r.error().Text());
  }
}

bus::WrapError Daemon::SwitcherSet(std::string name, bool enabled) {
  if (!core_) {
    LOG_WARN("SwitcherSet core is nil");
    return {};
  }
  auto changed = core_->SwitcherSet(name, enabled);
  if (!changed) return proxy_.NewError(changed.error());
  // False means the switch already had this value. The call then succeeds without queueing a run,
  // calling the cloud service or emitting a signal.
  if (!*changed) return {};
  // Turning the master switch on or off takes this branch. A module's switch, such as "dock", goes
  // straight to the signal.
  if (name == "enabled") {
    // Never waits for a run: with the quick queue full the change rides
    // on the runs already asked for.
    LOG_DEBUG("控制中心总开关变化dbus接口信号触发开始....");
    triggers_->Offer(Trigger::kQuick);
    LOG_DEBUG("控制中心总开关变化dbus接口信号触发结束....");
    // If this call fails, the local switch keeps its new value and the signal below still goes
    // out.
    if (auto r = core::SwitcherSet(core::kCloud, name, enabled); !r)
      LOG_ERROR("Failed call terncloud SwitcherSet error:[{}]", r.error().Text());
  }
  emitSwitcherChange(name, enabled);
  return {};
}

bus::MethodResult<bool> Daemon::SwitcherGet(std::string name) {
  if (!core_) {
    LOG_WARN("SwitcherSet core is nil");
    return false;
  }
  return core_->SwitcherGet(name);
}

bus::MethodResult<std::string> Daemon::SwitcherDump() {
  if (!core_) {
    LOG_WARN("SwitcherSet core is nil");
    return std::string();
  }
  auto bytes = core_->SwitcherDump();
  if (!bytes) return tl::unexpected(proxy_.NewError(bytes.error()));
  return *bytes;
}

// Passes the request on to the cloud service. A failed call goes back to the caller, while the
// content of a successful answer is dropped.
bus::WrapError Daemon::Login() {
  auto r = conn_->Call(core::kCloud.name, core::kCloud.path, core::kCloud.interface, "Login");
  if (!r) {
    LOG_ERROR("orreryid call terncloud fail err={}", r.error().Text());
    return proxy_.NewError(r.error());
  }
  return {};
}

bus::WrapError Daemon::Logout() {
  if (auto r = core::CloudLogout(); !r) return proxy_.NewError(r.error());
  return {};
}

// Relays the cancellation as a signal without arguments. Unlike emitSwitcherChange, a failed emit
// is returned, since the signal is all this method does.
bus::WrapError Daemon::OnCancel() {
  LOG_INFO("on cancel");
  if (auto r = conn_->Emit(kDBusPath, kDBusInterface, "LoginCancel", {}); !r) {
    LOG_ERROR("Failed to emit LoginCancel signal, error:[{}]", r.error().Text());
    return proxy_.NewError(r.error());
  }
  return {};
}

bus::WrapError Daemon::OnMessage(bus::VariantMap message) {
  const std::string action = TextEntry(message, "action");
  // Only the action is logged, because the message can also hold the access token.
  LOG_INFO("receive message, action: {}", action);
  // The entry's name is matched without regard to case, its value exactly: "Action" = "logout"
  // works, "action" = "Logout" does nothing.
  if (action == "logout") {
    (void)conn_->Call(core::kAccount.name, core::kAccount.path, core::kAccount.interface, "Logout");
  } else if (action == "revoke_access") {
    (void)conn_->Call(core::kAccount.name, core::kAccount.path, core::kAccount.interface,
                      "RevokeAccess", {bus::Value(TextEntry(message, "access_token"))});
  }
  return {};
}

// Asks the sync server for this machine's status, with the session's token as a cookie, and reads
// the "online" member of the answer. IsOnline turns the errors into bus errors.
Result<bool> Daemon::isOnline() {
  auto token = sess_.Token();
  if (!token) return tl::unexpected(token.error());
  if (token->empty()) return Fail("getMachineData get Token empty");

  net::HttpRequest req;
  req.method = "GET";
  req.url = env::Get(env::kSyncServerApi) + "/machines/" + PercentEncode(hw_.ID, false);
  req.headers = {{"Cookie", net::CookiePair("token", *token)}};
  // The status check below uses the body of a non-200 answer as its error text, so the body is
  // needed for those too.
  req.body_for_any_status = true;
  req.timeout = client::kCallTimeout;
  req.max_body = kMachineAnswerLimit;
  auto r = client::Client().Do(req);
  if (!r) return tl::unexpected(r.error());
  // Comes before the status check, so a body that broke off is neither parsed nor quoted as an
  // error.
  if (r->read_error) return tl::unexpected(*r->read_error);
  // The text ends up in a bus error, and D-Bus strings must be valid UTF-8.
  if (r->status != 200) return Fail(ToValidUTF8(r->body));
  auto j = json::Parse(r->body);
  if (!j) return tl::unexpected(j.error());
  if (!j->is_object()) return Fail("machine status is not a JSON object");
  for (const auto& [k, v] : j->items()) {
    if (!EqualFold(k, "online")) continue;
    if (!v.is_boolean()) return Fail("machine status: online is not a boolean");
    return v.get<bool>();
  }
  // An object without the member counts as offline: {} gives false, {"Online":true} gives true.
  return false;
}

bus::MethodResult<bool> Daemon::IsOnline() {
  auto r = isOnline();
  if (!r) return tl::unexpected(proxy_.NewError(r.error()));
  return *r;
}

bus::WrapError Daemon::SyncNow() {
  // This check comes first because the lines after it use core_ without a null test of their own.
  if (auto r = syncAvailable(); !r) return errors::ToBus(r.error());
  if (!core_->SwitcherGet("enabled"))
    return errors::ToBus(errors::Typed(errors::kSwitchedOff, "settings sync is switched off"));
  const auto left = gapLeft(userID());
  if (left > std::chrono::steady_clock::duration::zero()) {
    // Rounded up, so a caller who waits the stated time is not refused again: 1.2 s left is
    // reported as 2 s, 0.3 s as 1 s and not 0.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
    return errors::ToBus(errors::Typed(
        errors::kTooSoon,
        fmt::format("the last run ended less than {} seconds ago; try again in {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(options_.gap).count(), secs)));
  }
  LOG_INFO("sync asked for on the bus");
  // Success means that a run was asked for, not that it has finished. Its results come later,
  // through RunEnded and LastRun.
  triggers_->Offer(Trigger::kQuick);
  return {};
}

bus::MethodResult<std::vector<Daemon::ModuleEntry>> Daemon::LastRun() {
  std::vector<ModuleEntry> out;
  // Without a core the answer is an empty list, not an error.
  if (!core_) return out;
  for (const auto& r : core_->LastRun())
    out.emplace_back(r.Module, static_cast<std::int32_t>(r.Code), r.Message, r.Time);
  return out;
}

bus::MethodResult<std::vector<std::string>> Daemon::RegisteredModules() {
  std::vector<std::string> out;
  if (!core_) return out;
  for (const auto& item : core_->Items()) out.emplace_back(item->Name());
  return out;
}

namespace {

// Leaves out the Machine member, so ListVersions reports four values per version where
// ListVersionsPage reports five.
std::vector<Daemon::VersionEntry> Entries(const std::vector<sync::ModuleVersion>& listed) {
  std::vector<Daemon::VersionEntry> out;
  out.reserve(listed.size());
  for (const auto& v : listed) out.emplace_back(v.Version, v.Time, v.Size, v.Current);
  return out;
}

}  // namespace

bus::MethodResult<std::vector<Daemon::VersionEntry>> Daemon::ListVersions(std::string name) {
  if (auto r = syncAvailable(); !r) return tl::unexpected(errors::ToBus(r.error()));
  auto listed = core_->ListVersions(name);
  // errors::ToBus keeps a typed error's name, such as UnknownModule, and gives an untyped one the
  // name Failed, so callers can tell the cases apart.
  if (!listed) return tl::unexpected(errors::ToBus(listed.error()));
  return Entries(*listed);
}

bus::MethodResult<std::vector<Daemon::PageEntry>> Daemon::ListVersionsPage(std::string name,
                                                                           std::string before,
                                                                           std::uint32_t limit) {
  if (auto r = syncAvailable(); !r) return tl::unexpected(errors::ToBus(r.error()));
  auto listed = core_->ListVersionsPage(name, before, limit);
  if (!listed) return tl::unexpected(errors::ToBus(listed.error()));
  std::vector<PageEntry> out;
  // Sized by what was listed, not by limit, since the first-sync backup can add one entry: a limit
  // of 20 may give 21.
  out.reserve(listed->size());
  for (auto& v : *listed)
    out.emplace_back(std::move(v.Version), v.Time, v.Size, v.Current, std::move(v.Machine));
  return out;
}

bus::MethodResult<std::vector<Daemon::ChangeEntry>> Daemon::Diff(std::string name,
                                                                 std::string version) {
  if (auto r = syncAvailable(); !r) return tl::unexpected(errors::ToBus(r.error()));
  auto changes = core_->Diff(name, version);
  if (!changes) return tl::unexpected(errors::ToBus(changes.error()));
  std::vector<ChangeEntry> out;
  out.reserve(changes->size());
  // The order setting, local, version is what tells a caller which side is which. All three are
  // strings in SettingChange, so a swap here is easy to miss.
  for (auto& c : *changes)
    out.emplace_back(std::move(c.Setting), std::move(c.Local), std::move(c.Version));
  return out;
}

bus::WrapError Daemon::Restore(std::string name, std::string version) {
  if (auto r = syncAvailable(); !r) return errors::ToBus(r.error());
  LOG_INFO("restore asked for: module {} version {}", name, version);
  // Waits for a run in progress, so the bus call can take that long. An error does not prove that
  // nothing changed: if applying fails after the index write, the version is already current.
  if (auto r = core_->Restore(name, version); !r) {
    LOG_WARN("restore of {} {} failed: {}", name, version, r.error().Text());
    return errors::ToBus(r.error());
  }
  return {};
}

}  // namespace orrery::sync
