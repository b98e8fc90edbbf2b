// The coded errors that the services and the helper return. On the bus they
// travel as org.freedesktop.DBus.Error.Failed with the JSON text
// {"code":N,"msg":"...","data":...} (see GenErrorByErr in the bus layer).
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orrery::errno_ {

inline const Error ErrParamInvalid = Error::Coded(7501, "param invalid");
inline const Error ErrNimoID = Error::Coded(7501, "nimoid error");
inline const Error ErrParamsFormat = Error::Coded(7501, "params format error");
inline const Error ErrLoginExpired = Error::Coded(7502, "not login or login expired");
inline const Error ErrAccessForbidden = Error::Coded(7503, "access forbidden");
inline const Error ErrRecordNotExist = Error::Coded(7504, "record not exist");
inline const Error ErrFileOpt = Error::Coded(7505, "file opt error");
inline const Error ErrNetworkFail = Error::Coded(7506, "network error");
inline const Error ErrOssOpt = Error::Coded(7507, "oss opt error");
inline const Error ErrNoSpace = Error::Coded(7508, "no space available");
inline const Error ErrNoSuchFile = Error::Coded(7509, "no such file or directory");
inline const Error ErrFileSizeIllegal = Error::Coded(7510, "file size illegally");
inline const Error ErrMetadataCheck = Error::Coded(7511, "metadata check error");
inline const Error ErrPathNotFile = Error::Coded(7512, "path or keys should be file");
inline const Error ErrLocalConfigFile = Error::Coded(7512, "local config file error");
inline const Error ErrCaptchaTooFast = Error::Coded(7513, "send captcha too fast");
inline const Error ErrCaptcha = Error::Coded(7514, "captcha error");
inline const Error ErrNicknameIllegal = Error::Coded(7515, "nickname illegal error");
inline const Error ErrSwitchOff = Error::Coded(7516, "the config switch is off");
inline const Error ErrRegionNotCN = Error::Coded(7517, "the region is not cn");
inline const Error ErrNicknameOncePerDay = Error::Coded(7518, "nickname update once for one day");
inline const Error ErrPhoneEmailExist = Error::Coded(7519, "phone or email exist");
inline const Error ErrCodeCheck = Error::Coded(7521, "code check error");

// Made per call, carrying the server's data payload.
inline Error ErrPassword(nlohmann::json data) {
  return Error::Coded(7520, "password error", std::move(data));
}
inline Error ErrPhoneEmailExistWith(nlohmann::json data) {
  return Error::Coded(7519, "phone or email exist", std::move(data));
}

// The coded form of any error: coded errors unchanged, anything else 7500
// with its text and null data.
inline Error ToCoded(const Error& e) { return e.IsCoded() ? e : Error::Coded(7500, e.Text()); }

}  // namespace orrery::errno_
