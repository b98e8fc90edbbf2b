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
// the cloud service); orreryid_bus.cpp holds the bus methods and the tables.
#pragma once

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

class OrreryID : public bus::DBusCore {
 public:
  // Hooks into the cloud service, set by start-up.
  using TokenGenerator = std::function<std::string()>;
  using Renewal = std::function<Result<>()>;

  // Takes the shared session bus ("get session bus failed:" on failure) and
  // starts the developer-mode mirror in the background.
  static Result<std::shared_ptr<OrreryID>> NewClient(const hardware::Hardware& hw);

  // The export step: SetupDBus on the shared connection.
  Result<> Export();

  void SetTokenGenerator(TokenGenerator fn);
  void SetRenewal(Renewal fn);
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

  bus::DBusProxy proxy_;
  bus::ConnPtr session_bus_;

  // Published fields; written only through the proxy's setters.
  std::string hardware_id_;
  bool is_login_ = false;
  bool device_unlocked_ = false;
  std::optional<bus::VariantMap> user_info_;

  std::mutex hooks_mu_;                    // guards the hooks and the watchers
  TokenGenerator token_generator_;         // guarded by hooks_mu_
  Renewal renewal_;                        // guarded by hooks_mu_
  std::vector<bus::SignalWatch> watches_;  // guarded by hooks_mu_; live for the process
};

}  // namespace orrery::account
