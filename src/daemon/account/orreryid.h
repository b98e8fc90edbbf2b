// The account service com.orrery.orreryid: whether an account is signed in,
// its profile, the machine's hardware ID and the developer-mode state; the
// hand-over of account identifiers after a web sign-in (Set) and of the
// session to trusted desktop components (Get); sign-in and sign-out through
// the cloud service.
//
// IsLogin and UserInfo change only in NotifyLoginChange; DeviceUnlocked only
// through the developer-mode mirror. All published fields are written
// through the framework's setters.
//
// This file and orreryid.cpp hold the model (creation, watchers, hooks into
// the cloud and sync services); orreryid_bus.cpp holds the session methods
// and the tables, orreryid_manage_bus.cpp the account-management and
// binding methods (logic in manage.h and localbind.h), unlock.cpp the
// device unlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/orreryid_bus.h"
#include "bus/service.h"
#include "hardware/hardware.h"

namespace orrery::account {

class OrreryID : public bus::DBusCore, public std::enable_shared_from_this<OrreryID> {
 public:
  // Hooks into the cloud and sync services, set by start-up.
  using TokenGenerator = std::function<std::string()>;
  using Renewal = std::function<Result<>()>;
  // Puts one request on the settings sync's quick-sync queue without
  // waiting; false when the queue is full (the request is dropped).
  using QuickSync = std::function<bool()>;

  // Takes the shared session bus ("get session bus failed:" on failure) and
  // starts the developer-mode mirror in the background.
  static Result<std::shared_ptr<OrreryID>> NewClient(const hardware::Hardware& hw);

  // The export step: SetupDBus on the shared connection.
  Result<> Export();

  void SetTokenGenerator(TokenGenerator fn);
  void SetRenewal(Renewal fn);
  void SetQuickSync(QuickSync fn);
  void NotifyLoginChange();
  // The LoginState watcher.
  Result<> Monitor();
  bool isUserValid();

  // ---- bus methods (orreryid_bus.cpp) ----
  bus::WrapError Set(bus::Sender sender, bus::VariantMap data);
  bus::MethodResult<std::vector<std::uint8_t>> Get(bus::Sender sender);
  bus::WrapError Login();
  bus::WrapError Logout();
  bus::WrapError FlushUseInfo(bus::Sender sender);
  bus::WrapError ConfirmPrivacy(std::string key);
  bus::MethodResult<bool> HasConfirmPrivacy(std::string key);

  // ---- account management and binding (orreryid_manage_bus.cpp) ----
  bus::MethodResult<std::string> Checkpwd(bus::Sender sender, std::string password);
  bus::WrapError SetPassword(bus::Sender sender, std::string password);
  bus::WrapError ResetPassword(bus::Sender sender, std::string old_password, std::string password);
  bus::MethodResult<std::string> SendCode(bus::Sender sender, std::string phone_or_email);
  bus::MethodResult<std::string> UpdatePhoneEmail(bus::Sender sender, std::string phone_or_email,
                                                  std::string code, std::string password_token,
                                                  std::string bind_key);
  bus::WrapError UnBindPlatform(bus::Sender sender, std::string platform);
  bus::MethodResult<std::string> DeviceList(bus::Sender sender, std::int32_t page_index,
                                            std::int32_t page_size);
  bus::WrapError DeviceRemove(bus::Sender sender, std::string id);
  bus::MethodResult<std::string> MeteInfo();
  bus::MethodResult<std::string> GetRSAKey();
  bus::MethodResult<std::string> BindLocalUUid(bus::Sender sender, std::string uuid,
                                               std::string name);
  bus::MethodResult<std::string> UnBindLocalUUid(bus::Sender sender, std::string ubid);
  bus::MethodResult<std::string> LocalBindCheck(bus::Sender sender, std::string uuid);

  // ---- device unlock (unlock.cpp) ----
  bus::WrapError UnlockDevice();

  // DBusCore.
  std::string GetDBusInterface() const override { return kInterface; }
  std::string GetDBusName() const override { return kName; }
  std::string GetDBusPath() const override { return kPath; }
  bus::PropSpec MakePropSpec() override;
  std::vector<bus::SignalSpec> MakeSignals() override;
  bus::MethodTable MakeMethods() override;

  bus::DBusProxy& proxy() { return proxy_; }

  ~OrreryID() override;

 private:
  explicit OrreryID(bus::ConnPtr conn, const hardware::Hardware& hw);
  void monitorHelper();
  void onLoginStateSignal(const bus::Message& m);
  // The cloud session renewal after a change of the profile (result unused).
  void renewSession();
  // LocalBindCheck's quick-sync request, in the background.
  void requestQuickSync();
  void unlockTask();
  void emitErrorSignal(std::int32_t type, const std::string& message);

  bus::DBusProxy proxy_;
  bus::ConnPtr session_bus_;
  const hardware::Hardware hardware_;  // as start-up received it, for the unlock request

  // Published fields; written only through the proxy's setters.
  std::string hardware_id_;
  bool is_login_ = false;
  bool device_unlocked_ = false;
  std::optional<bus::VariantMap> user_info_;

  std::mutex hooks_mu_;                    // guards the hooks and the watchers
  TokenGenerator token_generator_;         // guarded by hooks_mu_
  Renewal renewal_;                        // guarded by hooks_mu_
  QuickSync quick_sync_;                   // guarded by hooks_mu_
  std::vector<bus::SignalWatch> watches_;  // guarded by hooks_mu_; live for the process

  // Held while a quick-sync request is being put: a request that finds it
  // held is dropped, the one being put covers it.
  std::mutex quick_sync_mu_;
  // Set while an unlock task runs; further UnlockDevice calls start none.
  std::atomic<bool> unlocking_{false};
};

}  // namespace orrery::account
