/*
 * Keeps one hardware record and one published developer-mode flag, and announces the flag on the
 * bus when it changes. The state is recomputed from a copy of the record, then passed to
 * emitDeveloperMode, which compares, stores and signals under mu_. Both the enabling path and the
 * property get trigger end there, the first taking the property lock itself, the second entered
 * with it held.
 */
#include "app/helper.h"

#include <utility>

#include "base/log.h"
#include "developermode/developer_mode.h"
#include "hardware/identity.h"
#include "hardware/os_release.h"

namespace orrery::helper {

Helper::Helper(bus::ConnPtr c, hardware::Hardware h, bool developer_mode)
    : DeveloperMode(developer_mode), conn(std::move(c)), hw(std::move(h)) {}

hardware::Hardware Helper::GetHardware() {
  std::lock_guard lock(mu_);
  auto [os, hostname] = hardware::GetOsAndHostname();
  hw.OS = std::move(os);
  hw.Hostname = std::move(hostname);
  return hw;
}

bool Helper::IsDeveloperMode() {
  hardware::Hardware record;
  {
    // The copy lets the state check run without mu_. The mutex is not recursive, so callers must
    // not hold it here.
    std::lock_guard lock(mu_);
    record = hw;
  }
  return developermode::NewDeveloperModeInfo(record).IsEnabled();
}

std::string Helper::MachineID() {
  std::lock_guard lock(mu_);
  return hw.ID;
}

std::optional<devmode::ErrCode> Helper::enableAuthorized(const std::string& sig) {
  const std::string id = MachineID();
  if (auto ok = developermode::VerifySignature(sig, id); !ok) {
    LOG_ERROR("verify signature failed for machine {}: {}", id, ok.error().Text());
    return devmode::ErrCode::VerifySignature;
  }
  // Developer mode is on once the files say so: the stored authorisation
  // alone is enough (it verifies for this machine), the enabled file is
  // written after it. The answer and the property follow what the files say
  // now, whichever write failed: never "failed" while the mode is on.
  const bool saved =
      developermode::SaveSignatureConf(sig).has_value() && developermode::SaveEnabledConf();
  // Reached after a failed save too. It runs before the property lock is taken, so the state check
  // does not hold up property reads.
  const bool on = IsDeveloperMode();
  std::lock_guard property_lock(PropertyLock());
  emitDeveloperMode(on);
  // With the signature stored but the enabled file not written, saved is false and on can still be
  // true: the caller gets success and the log a warning.
  if (!on) return devmode::ErrCode::SaveFile;
  if (!saved) LOG_WARN("developer mode is on, though not every state file was written");
  return std::nullopt;
}

Result<> Helper::getPropertyTrigger(const std::string& property) {
  LOG_DEBUG("reached developer mode get property trigger: {}", property);
  // Locking PropertyLock() here would deadlock, as the caller already holds it.
  emitDeveloperMode(IsDeveloperMode());
  return {};
}

void Helper::emitDeveloperMode(bool value) {
  std::lock_guard lock(mu_);
  // Going from false to true signals once; a second true returns here.
  if (value == DeveloperMode) return;
  DeveloperMode = value;
  auto sent = conn->Emit(kHelperPath, bus::kPropertiesInterface, "PropertiesChanged",
                         {bus::Value(kHelperInterface),
                          bus::Value(bus::VariantMap{{"DeveloperMode", bus::Value(value)}}),
                          bus::Value(std::vector<std::string>{})});
  if (!sent) LOG_ERROR("emit fail err={}", sent.error().Text());
}

// mu_ is released on return, before the caller locks the result, which keeps the property lock
// first in order.
std::mutex& Helper::PropertyLock() {
  std::lock_guard lock(mu_);
  return property_ ? property_->Lock() : unexported_lock_;
}

void Helper::SetProperty(std::shared_ptr<props::Property> property) {
  std::lock_guard lock(mu_);
  property_ = std::move(property);
}

bool Helper::PublishedDeveloperMode() {
  std::lock_guard lock(mu_);
  return DeveloperMode;
}

std::vector<props::FieldInfo> Helper::Fields() {
  return {props::PrivateField("conn"), props::PrivateField("hw"),
          props::Field("DeveloperMode", &DeveloperMode, "const")};
}

Result<std::shared_ptr<Helper>> newHelper() {
  auto conn = bus::SystemBus();
  if (!conn) return tl::unexpected(conn.error());
  auto hw = hardware::GetHardware();
  if (!hw) return tl::unexpected(hw.error());
  // Must come before the record is moved into the Helper.
  bool developer_mode = developermode::NewDeveloperModeInfo(*hw).IsEnabled();
  return std::make_shared<Helper>(*conn, std::move(*hw), developer_mode);
}

}  // namespace orrery::helper
