// The account-management and local-binding methods of the account service.
// Shape of every restricted handler: argument check where it comes first
// (the three binding methods), caller check, argument check otherwise,
// then the logic function of manage.h or localbind.h. Every failure goes to
// the caller in the coded form (GenErrorByErr).
#include <initializer_list>
#include <optional>
#include <string_view>

#include "account/localbind.h"
#include "account/manage.h"
#include "account/orreryid.h"
#include "base/log.h"
#include "bus/errors.h"
#include "bus/identity.h"
#include "net/errno.h"

namespace orrery::account {
namespace {

tl::unexpected<bus::WrapError> Coded(const Error& e) {
  return tl::unexpected(bus::GenErrorByErr(e));
}

// The caller check of a restricted method: its refusal in the coded form
// (the lookup's error, or 7503), or nothing for an allowed caller.
std::optional<bus::WrapError> Refused(const bus::ConnPtr& conn, const bus::Sender& sender,
                                      std::initializer_list<std::string_view> allowed) {
  if (auto r = bus::RequireExecutable(conn, sender.name, allowed); !r)
    return bus::GenErrorByErr(r.error());
  return std::nullopt;
}

}  // namespace

bus::MethodResult<std::string> OrreryID::Checkpwd(bus::Sender sender, std::string password) {
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return tl::unexpected(*no);
  auto token = CheckpwdLogic(password);
  if (!token) return Coded(token.error());
  return *token;
}

bus::WrapError OrreryID::SetPassword(bus::Sender sender, std::string password) {
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return *no;
  if (auto r = SetPasswordLogic(password); !r) return bus::GenErrorByErr(r.error());
  return {};
}

bus::WrapError OrreryID::ResetPassword(bus::Sender sender, std::string old_password,
                                       std::string password) {
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return *no;
  if (auto r = ResetPasswordLogic(old_password, password); !r) return bus::GenErrorByErr(r.error());
  return {};
}

bus::MethodResult<std::string> OrreryID::SendCode(bus::Sender sender, std::string phone_or_email) {
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return tl::unexpected(*no);
  auto r = SendCodeLogic(phone_or_email);
  if (!r) return Coded(r.error());
  return r->JSON();
}

bus::MethodResult<std::string> OrreryID::UpdatePhoneEmail(bus::Sender sender,
                                                          std::string phone_or_email,
                                                          std::string code,
                                                          std::string password_token,
                                                          std::string bind_key) {
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return tl::unexpected(*no);
  auto data = UpdatePhoneEmailLogic(phone_or_email, code, password_token, bind_key);
  if (!data) return Coded(data.error());
  // The published profile shows the new phone number or e-mail address.
  renewSession();
  return *data;
}

bus::WrapError OrreryID::UnBindPlatform(bus::Sender sender, std::string platform) {
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return *no;
  if (platform != "wechat") return bus::GenErrorByErr(errno_::ErrParamsFormat);
  if (auto r = UnBindPlatformLogic(platform); !r) return bus::GenErrorByErr(r.error());
  renewSession();
  return {};
}

bus::MethodResult<std::string> OrreryID::DeviceList(bus::Sender sender, std::int32_t page_index,
                                                    std::int32_t page_size) {
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return tl::unexpected(*no);
  auto page = DeviceListLogic(page_index, page_size);
  if (!page) return Coded(page.error());
  return page->JSON();
}

bus::WrapError OrreryID::DeviceRemove(bus::Sender sender, std::string id) {
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return *no;
  if (auto r = DeviceRemoveLogic(id); !r) return bus::GenErrorByErr(r.error());
  return {};
}

bus::MethodResult<std::string> OrreryID::MeteInfo() {
  auto info = MeteInfoLogic();
  if (!info) return Coded(info.error());
  return info->JSON();
}

bus::MethodResult<std::string> OrreryID::GetRSAKey() {
  auto pem = PublicKeyPem();
  if (!pem) return Coded(pem.error());
  return *pem;
}

bus::MethodResult<std::string> OrreryID::BindLocalUUid(bus::Sender sender, std::string uuid,
                                                       std::string name) {
  if (uuid.empty() || name.empty()) return Coded(errno_::ErrParamInvalid);
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return tl::unexpected(*no);
  auto ubid = doBind(uuid, name);
  if (!ubid) return Coded(ubid.error());
  LOG_DEBUG("UUID:[{}], UBID:[{}]", uuid, *ubid);
  return *ubid;
}

bus::MethodResult<std::string> OrreryID::UnBindLocalUUid(bus::Sender sender, std::string ubid) {
  if (ubid.empty()) return Coded(errno_::ErrParamInvalid);
  if (auto no = Refused(session_bus_, sender, {kControlCenter})) return tl::unexpected(*no);
  if (auto r = doUnBind(ubid); !r) return Coded(r.error());
  return ubid;
}

bus::MethodResult<std::string> OrreryID::LocalBindCheck(bus::Sender sender, std::string uuid) {
  // Every call asks for a quick settings sync, whatever its outcome: the
  // greeter and the lock screen call this as a user arrives.
  requestQuickSync();
  if (uuid.empty()) return Coded(errno_::ErrParamInvalid);
  if (auto no =
          Refused(session_bus_, sender,
                  {kGreeter, kLockScreen, kControlCenter, kResetPasswordDialog, kAccountsPlugin}))
    return tl::unexpected(*no);
  auto ubid = doCheckBind(uuid);
  if (!ubid) return Coded(ubid.error());
  return *ubid;
}

}  // namespace orrery::account
