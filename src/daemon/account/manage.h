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
// The answer records are decoded from the envelope's data member with the
// account server's field rules (exact key, else any case; null or absent
// leaves the zero value; a member of another kind fails). Those that go
// back to bus callers as JSON are encoded again by their JSON() in the
// order of their fields, every key present, integers as integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_call.h"

namespace orrery::account {

struct SendCodeResp {
  std::int64_t CD = 0;  // cd: the server's value, passed on unchanged
  std::string JSON() const;
};

struct Device {
  std::string DeviceCode;   // deviceCode
  std::string DeviceModel;  // deviceModel
  std::int64_t DeviceType = 0;
  std::string HostName;
  std::string ID;
  std::string OsVersion;
  std::string Nexusid;
};

struct DevicePageInfo {
  std::int64_t PageIndex = 0;  // page_index
  std::int64_t PageSize = 0;   // page_size
  std::int64_t Total = 0;
};

struct DevicePage {
  // Absent (written as null) when the server sent no list.
  std::optional<std::vector<Device>> List;
  DevicePageInfo Page;
  std::string JSON() const;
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
  std::string JSON() const;
};

// Decoders of the data member (exposed for the binding calls and tests).
Result<SendCodeResp> DecodeSendCode(const std::string& data);
Result<DevicePage> DecodeDevicePage(const std::string& data);
Result<MeteInfoResp> DecodeMeteInfo(const std::string& data);
// The text member key of a data object (password_token, UBID, ...).
Result<std::string> DecodeTextMember(const std::string& data, const std::string& key,
                                     const std::string& record);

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
