// The account-management operations behind the account service's bus
// methods: password check and change, verification codes, phone and e-mail,
// outside platforms, the account's devices and its meta information. Each
// is one account-server call through net::HTTPCall with the session frame:
//   URL      ORRERYID_OAUTH_URI + the operation's path
//   headers  Content-Type: application/json, X-OrreryID-SessionID (also
//            sent as a cookie by the call layer)
//   body     a JSON object of text members, where the operation has one
// and the precondition that an account session exists (ErrLoginExpired
// without a request otherwise).
//
// The answer records are described records (base/record.h), decoded from
// the envelope's data member. Those that go back to bus callers as JSON are
// encoded again by their JSON() in the order of their fields, every key
// present, integers as integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "net/http_call.h"

namespace orrery::account {

struct SendCodeResp {
  std::int64_t CD = 0;  // cd: the server's value, passed on unchanged

  static constexpr std::string_view kTypeName = "orreryid.SendCodeResp";
  static constexpr auto Fields() { return std::tuple{record::Member("cd", &SendCodeResp::CD)}; }
  std::string JSON() const { return record::Marshal(*this); }
};

struct Device {
  std::string DeviceCode;
  std::string DeviceModel;
  std::int64_t DeviceType = 0;
  std::string HostName;
  std::string ID;
  std::string OsVersion;
  std::string Nexusid;

  static constexpr std::string_view kTypeName = "orreryid.Device";
  static constexpr auto Fields() {
    using record::Member;
    using R = Device;
    return std::tuple{Member("deviceCode", &R::DeviceCode),
                      Member("deviceModel", &R::DeviceModel),
                      Member("deviceType", &R::DeviceType),
                      Member("hostName", &R::HostName),
                      Member("id", &R::ID),
                      Member("osVersion", &R::OsVersion),
                      Member("nexusid", &R::Nexusid)};
  }
};

struct DevicePageInfo {
  std::int64_t PageIndex = 0;
  std::int64_t PageSize = 0;
  std::int64_t Total = 0;

  static constexpr std::string_view kTypeName = "orreryid.DevicePageInfo";
  static constexpr auto Fields() {
    using record::Member;
    using R = DevicePageInfo;
    return std::tuple{Member("page_index", &R::PageIndex), Member("page_size", &R::PageSize),
                      Member("total", &R::Total)};
  }
};

struct DevicePage {
  // Absent (written as null) when the server sent no list.
  std::optional<std::vector<Device>> List;
  DevicePageInfo Page;

  static constexpr std::string_view kTypeName = "orreryid.DevicePage";
  static constexpr auto Fields() {
    return std::tuple{record::Member("list", &DevicePage::List),
                      record::Member("page", &DevicePage::Page)};
  }
  std::string JSON() const { return record::Marshal(*this); }
};

struct MeteInfoResp {
  std::string Region;
  std::string Username;
  std::string Nickname;
  std::string PhoneNumber;
  std::string Email;
  std::string ProfileImage;
  bool PasswordEmpty = false;
  std::string EncryptPhoneNumber;
  std::string EncryptEmail;

  static constexpr std::string_view kTypeName = "orreryid.MeteInfoResp";
  static constexpr auto Fields() {
    using record::Member;
    using R = MeteInfoResp;
    return std::tuple{Member("region", &R::Region),
                      Member("username", &R::Username),
                      Member("nickname", &R::Nickname),
                      Member("phoneNumber", &R::PhoneNumber),
                      Member("email", &R::Email),
                      Member("profileImage", &R::ProfileImage),
                      Member("passwordEmpty", &R::PasswordEmpty),
                      Member("encryptPhoneNumber", &R::EncryptPhoneNumber),
                      Member("encryptEmail", &R::EncryptEmail)};
  }
  std::string JSON() const { return record::Marshal(*this); }
};

// The password check's answer.
struct CheckPwdResp {
  std::string PasswordToken;
  static constexpr std::string_view kTypeName = "orreryid.CheckPwdResp";
  static constexpr auto Fields() {
    return std::tuple{record::Member("password_token", &CheckPwdResp::PasswordToken)};
  }
};

// The session frame: the session ID, or ErrLoginExpired without one.
Result<std::string> SessionIDOrExpired();
net::StrMap SessionHeaders(const std::string& session_id);
std::string AccountURL(const std::string& path);

// POST /api/daemon/checkpwd {password} -> password_token.
Result<std::string> CheckpwdLogic(const std::string& password);
// POST /api/daemon/setpassword {password}.
Result<> SetPasswordLogic(const std::string& password);
// POST /api/daemon/resetpassword {old_password, password}.
Result<> ResetPasswordLogic(const std::string& old_password, const std::string& password);
// POST /api/daemon/sendcode {phone_or_email}.
Result<SendCodeResp> SendCodeLogic(const std::string& phone_or_email);
// POST /api/daemon/updatephoneemail {phone_or_email, code, password_token,
// bind_key} -> the data member as the call layer returns it.
Result<std::string> UpdatePhoneEmailLogic(const std::string& phone_or_email,
                                          const std::string& code,
                                          const std::string& password_token,
                                          const std::string& bind_key);
// POST /api//daemon/unbindplatform/<platform>, no body (the path has two
// slashes after "api"). Every failure is ErrNetworkFail.
Result<> UnBindPlatformLogic(const std::string& platform);
// GET /api/daemon/devicelist?page_index=&page_size=.
Result<DevicePage> DeviceListLogic(std::int32_t page_index, std::int32_t page_size);
// POST /api/daemon/removedevice {id}.
Result<> DeviceRemoveLogic(const std::string& id);
// GET /api/daemon/meteinfo. Every failure is ErrNetworkFail.
Result<MeteInfoResp> MeteInfoLogic();

}  // namespace orrery::account
