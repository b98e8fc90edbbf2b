/*
 * Performs the account operations, each as a single HTTP request in the name of the current
 * session. An operation copies the session ID, lets SessionCall add URL and headers, and then
 * drops the answer, returns it as text or decodes it into a record. Nothing is stored between
 * calls, and the shared session is only read, so operations can run side by side. A failed request
 * mostly keeps its own error, while an answer that cannot be decoded becomes ErrNetworkFail with
 * the detail left in the log.
 */
#include "account/manage.h"

#include <shared_mutex>

#include "base/env.h"
#include "base/log.h"
#include "base/mask.h"
#include "net/errno.h"
#include "session/session_data.h"

namespace orrery::account {
namespace {

// One request of the session frame.
Result<std::string> SessionCall(const std::string& sid, std::string_view method,
                                const std::string& path, const std::optional<net::AnyMap>& query,
                                const std::optional<net::AnyMap>& body) {
  // query and body are separate optionals, and nullopt leaves that part out. Their order matters,
  // since both have the same type and a swap would still compile.
  return net::HTTPCall(method, AccountURL(path), SessionHeaders(sid), query, body);
}

}  // namespace

// Returns a copy made under the shared lock, so the caller can use it while another thread changes
// the session. The lock ends with this function and is not held during the request; the session
// may therefore change before the server sees the ID.
Result<std::string> SessionIDOrExpired() {
  std::shared_lock lock(session::SessionLock());
  const std::string& sid = session::SessionGlobal().SessionID;
  if (sid.empty()) return Fail(errno_::ErrLoginExpired);
  return sid;
}

net::StrMap SessionHeaders(const std::string& session_id) {
  return {{"Content-Type", "application/json"}, {"X-OrreryID-SessionID", session_id}};
}

// Joins the two parts as they are, so path must bring its own leading slash. The base is looked up
// at each call.
std::string AccountURL(const std::string& path) { return env::Get(env::kOauthUri) + path; }

// Returns the answer's password_token, the name under which UpdatePhoneEmailLogic sends its token.
Result<std::string> CheckpwdLogic(const std::string& password) {
  const std::string path = "/api/daemon/checkpwd";
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data = SessionCall(*sid, "POST", path, std::nullopt, net::AnyMap{{"password", password}});
  if (!data) {
    LOG_ERROR("Checkpwd request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  // The answer carries the password token, so it passes through MaskBody before it is logged.
  LOG_DEBUG("uri={},resp={}", AccountURL(path), MaskBody(*data));
  auto token = record::From<CheckPwdResp>(*data);
  if (!token) {
    LOG_ERROR("bind check resp data unmarshal error:[{}]", token.error().Text());
    // The call layer accepted the answer but it does not fit the record; the caller gets the
    // general error and the log keeps the reason.
    return Fail(errno_::ErrNetworkFail);
  }
  return token->PasswordToken;
}

// The answer is not looked at beyond success or failure.
Result<> SetPasswordLogic(const std::string& password) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data = SessionCall(*sid, "POST", "/api/daemon/setpassword", std::nullopt,
                          net::AnyMap{{"password", password}});
  if (!data) {
    LOG_ERROR("SetPasswordLogic request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  return {};
}

// Both passwords go into the body as given; nothing is compared here, so a wrong old password
// shows up only as a failed call.
Result<> ResetPasswordLogic(const std::string& old_password, const std::string& password) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data = SessionCall(*sid, "POST", "/api/daemon/resetpassword", std::nullopt,
                          net::AnyMap{{"old_password", old_password}, {"password", password}});
  if (!data) {
    LOG_ERROR("devicelist request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  return {};
}

Result<SendCodeResp> SendCodeLogic(const std::string& phone_or_email) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data = SessionCall(*sid, "POST", "/api/daemon/sendcode", std::nullopt,
                          net::AnyMap{{"phone_or_email", phone_or_email}});
  if (!data) {
    LOG_ERROR("devicelist request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  LOG_DEBUG("resp={}", MaskBody(*data));
  auto r = record::From<SendCodeResp>(*data);
  if (!r) {
    LOG_ERROR("bind check resp data unmarshal error:[{}]", r.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  // Hands on the whole record, so a caller can turn it into text with its JSON().
  return r;
}

Result<std::string> UpdatePhoneEmailLogic(const std::string& phone_or_email,
                                          const std::string& code,
                                          const std::string& password_token,
                                          const std::string& bind_key) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data = SessionCall(*sid, "POST", "/api/daemon/updatephoneemail", std::nullopt,
                          net::AnyMap{{"phone_or_email", phone_or_email},
                                      {"code", code},
                                      {"password_token", password_token},
                                      {"bind_key", bind_key}});
  // Logged before the check so that both outcomes leave a line. On success it shows the masked
  // answer and "<nil>"; on failure it shows the masked data from the error and its text. Each
  // conditional reads only the side that exists.
  LOG_DEBUG("updatephoneemail resp={},err={}",
            MaskBody(data ? *data : net::ErrorData(data.error())),
            data ? "<nil>" : data.error().Text());
  if (!data) {
    LOG_ERROR("updatephoneemail request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  // Returned undecoded, so its shape is not checked here and callers must not take it for a known
  // record.
  return data;
}

Result<> UnBindPlatformLogic(const std::string& platform) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  // The platform is the last part of the path and not a body member: "abc" gives
  // "/api//daemon/unbindplatform/abc".
  auto data = SessionCall(*sid, "POST", "/api//daemon/unbindplatform/" + platform, std::nullopt,
                          std::nullopt);
  if (!data) {
    LOG_ERROR("devicelist request error:[{}]", data.error().Text());
    // Replaces the call's own error, which remains only in the log. A missing session is still
    // reported as ErrLoginExpired above.
    return Fail(errno_::ErrNetworkFail);
  }
  return {};
}

Result<DevicePage> DeviceListLogic(std::int32_t page_index, std::int32_t page_size) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  // The only operation here with query parameters. Both numbers are passed on without a range
  // check, so limits are left to the server.
  auto data =
      SessionCall(*sid, "GET", "/api/daemon/devicelist",
                  net::AnyMap{{"page_index", page_index}, {"page_size", page_size}}, std::nullopt);
  if (!data) {
    LOG_ERROR("devicelist request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  LOG_DEBUG("resp={}", MaskBody(*data));
  auto page = record::From<DevicePage>(*data);
  if (!page) {
    LOG_ERROR("bind check resp data unmarshal error:[{}]", page.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  // List may be absent even on success, so callers must test it before use.
  return page;
}

// id is sent under the same key from which Device reads its ID.
Result<> DeviceRemoveLogic(const std::string& id) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data =
      SessionCall(*sid, "POST", "/api/daemon/removedevice", std::nullopt, net::AnyMap{{"id", id}});
  if (!data) {
    LOG_ERROR("devicelist request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  return {};
}

// Without a session this gives ErrLoginExpired and sends nothing. Once a request is made, a failed
// call and an unreadable answer both end as ErrNetworkFail.
Result<MeteInfoResp> MeteInfoLogic() {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data = SessionCall(*sid, "GET", "/api/daemon/meteinfo", std::nullopt, std::nullopt);
  if (!data) {
    LOG_ERROR("devicelist request error:[{}]", data.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  // The answer can hold a phone number and an e-mail address, so only its masked form is logged.
  LOG_DEBUG("resp={}", MaskBody(*data));
  auto info = record::From<MeteInfoResp>(*data);
  if (!info) {
    LOG_ERROR("bind check resp data unmarshal error:[{}]", info.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return info;
}

}  // namespace orrery::account
