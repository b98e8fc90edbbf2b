// The helper's one bus object: the machine's hardware record and the
// published developer-mode state. Its bus methods are declared here and
// defined, with its method table, in helper_bus.cpp.
//
// Locks: mu_ is the helper-wide lock; it guards hw (OS and Hostname are
// replaced on every GetHardware; everything else is fixed before export) and
// the compare-store-emit of DeveloperMode. The property lock of the exported
// property object is taken before mu_, never after: the get trigger runs
// with the property lock held, and DeveloperMode, which GetAll reads under
// that lock, is written only with both held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bus/connection.h"
#include "bus/service.h"
#include "devmode/errcode.h"
#include "hardware/hardware.h"
#include "props/property.h"

namespace orrery::helper {

inline constexpr const char* kHelperName = "com.orrery.sync.Helper";
inline constexpr const char* kHelperPath = "/com/orrery/sync/Helper";
inline constexpr const char* kHelperInterface = "com.orrery.sync.Helper";

class Helper : public props::Record, public std::enable_shared_from_this<Helper> {
 public:
  Helper(bus::ConnPtr conn, hardware::Hardware hw, bool developer_mode);

  // The record with OS and host name read again; Username stays empty.
  hardware::Hardware GetHardware();
  // The developer-mode state recomputed from the state files; touches
  // neither the property nor the signal.
  bool IsDeveloperMode();

  // The machine identifier of the hardware record.
  std::string MachineID();

  // The bus interface com.orrery.sync.Helper. Its handlers hold `this`: the
  // helper outlives its export (it is kept for the process).
  bus::MethodTable MakeMethods();

  // The get trigger of the exported properties: brings DeveloperMode up to
  // date (and announces a change) before it is read. Always succeeds.
  Result<> getPropertyTrigger(const std::string& property);

  // Stores value and announces it with PropertiesChanged when it differs
  // from the published one. REQUIRES: the property lock held (PropertyLock);
  // the get trigger already holds it.
  void emitDeveloperMode(bool value);

  // The lock of the exported property object (a private one until export).
  std::mutex& PropertyLock();
  void SetProperty(std::shared_ptr<props::Property> property);

  const bus::ConnPtr& Conn() const { return conn; }
  bool PublishedDeveloperMode();

  std::vector<props::FieldInfo> Fields() override;

  // The published developer-mode state, exported as the read-only property
  // DeveloperMode (tag "const"). Guarded by the property lock and mu_.
  bool DeveloperMode = false;

 private:
  // The bus methods (helper_bus.cpp).
  bus::WrapError ConfirmPrivacy(bus::Sender caller, std::string app);
  bus::MethodResult<bool> HasConfirmPrivacy(std::string app);
  // Answers later: polkit is asked without holding a thread. The helper
  // must be owned by a shared_ptr.
  void EnableDeveloperMode(bus::Sender caller, std::vector<std::uint8_t> sig, bus::Deferred<> done);
  bus::MethodResult<std::string> NIMOID();
  bus::MethodResult<std::string> LocalBindCheck(bus::Sender caller, std::string nimoid,
                                                std::string uuid);
  bus::MethodResult<std::int32_t> SendResetCaptcha(bus::Sender caller, std::string ubid,
                                                   std::string account);
  bus::MethodResult<bool> VerifyResetCaptcha(bus::Sender caller, std::string ubid,
                                             std::string account, std::string code);

  // Switches developer mode on with the signed authorisation sig, once the
  // caller is authorised: the signature check, then both state files, and
  // only when both were saved the published property. nullopt on success,
  // else the code the caller is told. Writes files: on a worker.
  std::optional<devmode::ErrCode> enableAuthorized(const std::string& sig);

  bus::ConnPtr conn;      // the shared system-bus connection
  hardware::Hardware hw;  // guarded by mu_
  std::mutex mu_;
  std::mutex unexported_lock_;
  std::shared_ptr<props::Property> property_;  // set once at export
};

// Opens the system bus, computes the hardware record and the initial
// developer-mode state.
Result<std::shared_ptr<Helper>> newHelper();

}  // namespace orrery::helper
