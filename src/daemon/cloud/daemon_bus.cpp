// The bus side of the cloud service: method handlers, the property table,
// the signal list and the method table. Every handler reads its arguments,
// checks its caller where the method is restricted, then acts.
#include <mutex>
#include <shared_mutex>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "bus/errors.h"
#include "bus/identity.h"
#include "cloud/daemon.h"
#include "core/task_channel.h"
#include "net/errno.h"
#include "net/http_call.h"
#include "runtime/workers.h"

namespace orrery::cloud {
namespace {

// Puts the cloud service's state and calls on the bus and turns each call into work on the
// session, the switches, the whitelist and the servers. Sign-in takes the longest path: Login
// starts it at the login client, and OnAuthorized trades the returned code for a session, reloads
// whitelist, switches and user data, and then announces LoginState, while OnCancel just announces
// a status. Session fields are shared with other threads, so handlers touch them under
// SessionLock. NexusLoginToken and SetNickname copy the fields they send and release that lock
// before they call the server.
constexpr const char* kGuardLoginPost = "OnAuthorized post MsgLoginSucc fail err=";

}  // namespace

// The properties are bound to members by address, so code that changes such a member takes
// PropLock around the write, as OnAuthorized does for last_sync_tm_.
bus::PropSpec Daemon::MakePropSpec() {
  bus::PropSpec table;
  auto& props = table[kDBusInterface];
  props["UserData"] = bus::Prop(&user_info_);
  props["LastSyncTime"] = bus::Prop(&last_sync_tm_);
  props["MachineID"] = bus::Prop(&machine_id_);
  return table;
}

std::vector<bus::SignalSpec> Daemon::MakeSignals() {
  return {
      {"SwitcherChange", {{"switcher", "s", ""}, {"enabled", "b", ""}}},
      {"LoginStatus", {{"status", "i", ""}}},
      {"CloudStorageEmpty", {{"Clean", "i", ""}}},
  };
}

// The bus name Logout leads to LogoutMethod, which turns the Result of the plain Logout() into a
// bus error. Clients call these strings, so a C++ rename must leave them alone.
bus::MethodTable Daemon::MakeMethods() {
  return {
      bus::Method("Available", this, &Daemon::Available).OnLoop(),
      bus::Method("Login", this, &Daemon::Login),
      bus::Method("Logout", this, &Daemon::LogoutMethod),
      bus::Method("OnAuthorized", this, &Daemon::OnAuthorized).SecretAll(),
      bus::Method("OnCancel", this, &Daemon::OnCancel),
      bus::Method("NexusLoginToken", this, &Daemon::NexusLoginToken),
      bus::Method("SetNickname", this, &Daemon::SetNickname),
      bus::Method("SwitcherSet", this, &Daemon::SwitcherSet),
      bus::Method("SwitcherGet", this, &Daemon::SwitcherGet),
      bus::Method("SwitcherDump", this, &Daemon::SwitcherDump),
      bus::Method("PullMessage", this, &Daemon::PullMessage),
      bus::Method("Upload", this, &Daemon::Upload),
      bus::Method("Download", this, &Daemon::Download),
      bus::Method("Delete", this, &Daemon::Delete),
      bus::Method("Metadata", this, &Daemon::Metadata),
      bus::Method("Empty", this, &Daemon::Empty),
  };
}

Result<> Daemon::Export() {
  // SetupDBus needs a live connection; without one the caller gets an error and no handler is
  // reachable.
  if (!conn_) return Fail("no bus connection");
  return proxy_.SetupDBus(conn_, this);
}

bus::MethodResult<bool> Daemon::Available() { return true; }

bus::WrapError Daemon::Login() {
  // NewError answers under the called method's own name, here com.orrery.terncloud.Daemon.Login.
  // GenErrorByErr, used further down, answers under the general failure name with a JSON text that
  // carries the code.
  if (auto r = DoLogin(); !r) return proxy_.NewError(r.error());
  return {};
}

bus::WrapError Daemon::LogoutMethod() {
  if (auto r = Logout(); !r) return proxy_.NewError(r.error());
  return {};
}

bus::WrapError Daemon::OnAuthorized(bus::Sender sender, std::string code, std::string state) {
  // Only the login client may hand over a code.
  if (auto r = bus::RequireNameOwner(conn_, sender.name, kClientName); !r) {
    LOG_ERROR("OnAuthorized from {} refused: not the owner of {}", sender.name, kClientName);
    return proxy_.NewError(r.error());
  }
  // Looked up for the debug log alone: a failed lookup does not stop the login, since the name
  // owner check has already decided.
  if (auto exe = bus::GetDbusSender(sender.name, conn_)) {
    LOG_DEBUG("OnAuthorized caller exe={}", *exe);
  }

  // The later steps build on the session this fills. On failure the handler leaves before any
  // signal, so clients see no half sign-in.
  if (auto r = sess_.DoAuthorized(code, state, hw_.ID); !r) {
    LOG_ERROR("terncloud.onAuthorized failed: {}", r.error().Text());
    return proxy_.NewError(r.error());
  }
  // From here the session stands, so a failed refresh is logged and the switches are loaded from
  // whatever whitelist_ holds.
  if (auto r = RefreshWhiteList(); !r) {
    LOG_ERROR("login success refresh whitelist error:[{}]", r.error().Text());
  }
  // Follows the whitelist refresh because the switches are built from it. The local keeps the load
  // itself outside PropLock.
  const std::int64_t last = loadSwitcher(switcher_, &access_, whitelist_);
  {
    auto lock = proxy_.PropLock();
    last_sync_tm_ = last;
  }
  if (auto r = EmitLoginStatus(kStatusSignedIn); !r) {
    LOG_ERROR("emit LoginStatus 1 error:[{}]", r.error().Text());
  }
  // Precedes LoginState, so a client that reads UserData on that signal finds the new account.
  RefreshUserData();
  // Captured by value because the posted work may run after this handler has returned.
  const std::string nexus_id = access_.NexusID();
  runtime::Go(kGuardLoginPost, [nexus_id] { core::Post(core::MsgLoginSucc, nexus_id); });
  if (auto r = EmitLoginState(1); !r) {
    LOG_ERROR("Failed to emit login signal, error:[{}]", r.error().Text());
    return proxy_.NewError(r.error());
  }
  return {};
}

bus::WrapError Daemon::OnCancel() {
  LOG_INFO("on cancel");
  // No session field is touched: cancelling a new login leaves an existing session as it was.
  if (auto r = EmitLoginStatus(kStatusCancelled); !r) return proxy_.NewError(r.error());
  return {};
}

bus::MethodResult<std::string> Daemon::NexusLoginToken() {
  if (sess_.IsExpired()) LOG_DEBUG("terncloud session expired");
  std::string username, session_id;
  {
    // One lock covers both copies, so the name and the id belong to the same session.
    std::shared_lock lock(session::SessionLock());
    username = sess_.Username;
    session_id = sess_.SessionID;
  }
  auto key = GetNexusLoginToken(username, session_id);
  if (!key) return tl::unexpected(bus::GenErrorByErr(key.error()));
  return *key;
}

bus::MethodResult<bool> Daemon::SetNickname(std::string nickname) {
  // Any Unicode white space: a name of full-width spaces is as empty as one
  // of blanks.
  const std::string trimmed(TrimSpace(nickname));
  if (trimmed.empty()) return tl::unexpected(bus::GenErrorByErr(errno_::ErrParamInvalid));
  std::string session_id;
  {
    std::shared_lock lock(session::SessionLock());
    session_id = sess_.SessionID;
  }
  auto r = net::HTTPCall(
      "POST", env::Get(env::kOauthUri) + "/api/daemon/userinfo",
      net::StrMap{{"Content-Type", "application/json"}, {"X-OrreryID-SessionID", session_id}},
      std::nullopt, net::AnyMap{{"nickname", trimmed}});
  if (!r) {
    LOG_ERROR("SetNickname request error:[{}]", r.error().Text());
    return tl::unexpected(bus::GenErrorByErr(r.error()));
  }
  {
    // The server has accepted the name by now, so a failed save is logged and the call still
    // succeeds. saveLocked runs while this lock is held.
    std::unique_lock lock(session::SessionLock());
    sess_.Nickname = trimmed;
    if (auto saved = sess_.saveLocked(); !saved) {
      LOG_ERROR("SetNickname save session error:[{}]", saved.error().Text());
    }
  }
  RefreshUserData();
  return true;
}

bus::WrapError Daemon::SwitcherSet(std::string name, bool enabled) {
  auto changed = switcher_.Enable(name, enabled);
  if (!changed) return proxy_.NewError(changed.error());
  // Setting a switch to the value it has ends here: no mirror call and no SwitcherChange.
  if (!*changed) return {};
  if (name == kMainSwitch) {
    // The switch is already changed locally, so a sync service that cannot be reached does not
    // fail the call.
    if (auto r = core::SwitcherSet(core::kSync, name, enabled); !r) {
      LOG_ERROR("Failed call sync SwitcherSet error:[{}]", r.error().Text());
      LOG_ERROR("core2.DoSyncSwitcherSet fail err={},name={},enabled={}", r.error().Text(), name,
                enabled);
    }
  }
  if (auto r = proxy_.SignalEmit("SwitcherChange", {bus::Value(name), bus::Value(enabled)}); !r) {
    LOG_WARN("Failed to emit switcher change signal: {}", r.error().Text());
  }
  return {};
}

bus::MethodResult<bool> Daemon::SwitcherGet(std::string name) { return switcher_.IsEnabled(name); }

bus::MethodResult<std::string> Daemon::SwitcherDump() {
  auto bytes = switcher_.Bytes();
  if (!bytes) return tl::unexpected(proxy_.NewError(bytes.error()));
  return *bytes;
}

}  // namespace orrery::cloud
