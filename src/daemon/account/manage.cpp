#include "account/manage.h"

#include <shared_mutex>

#include "base/env.h"
#include "base/gojson.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mask.h"
#include "core/json_fields.h"
#include "net/errno.h"
#include "session/session_data.h"

namespace orrery::account {
namespace jsonf = core::jsonf;
namespace {

// The data member as an object to decode a record from: null decodes to
// the zero record, any other kind but an object fails.
Result<nlohmann::json> DataObject(const std::string& data, std::string_view record) {
  auto v = json::Parse(data);
  if (!v) return Fail(v.error());
  if (v->is_null()) return nlohmann::json::object();
  if (!v->is_object()) return Fail(jsonf::TypeError(*v, record, record));
  return v;
}

void AppendInt(std::string& out, bool& first, std::string_view key, std::int64_t v) {
  jsonf::Key(out, first, key);
  out += std::to_string(v);
}

void AppendText(std::string& out, bool& first, std::string_view key, std::string_view v) {
  jsonf::Key(out, first, key);
  gojson::AppendString(out, v);
}

void AppendBool(std::string& out, bool& first, std::string_view key, bool v) {
  jsonf::Key(out, first, key);
  out += v ? "true" : "false";
}

Result<Device> DecodeDevice(const nlohmann::json& v) {
  constexpr std::string_view kRecord = "orreryid.Device";
  if (v.is_null()) return Device{};
  if (!v.is_object()) return Fail(jsonf::TypeError(v, kRecord, kRecord));
  Device d;
  jsonf::FirstError f;
  f(jsonf::String(v, "deviceCode", kRecord, d.DeviceCode));
  f(jsonf::String(v, "deviceModel", kRecord, d.DeviceModel));
  f(jsonf::Int64(v, "deviceType", kRecord, d.DeviceType));
  f(jsonf::String(v, "hostName", kRecord, d.HostName));
  f(jsonf::String(v, "id", kRecord, d.ID));
  f(jsonf::String(v, "osVersion", kRecord, d.OsVersion));
  f(jsonf::String(v, "nexusid", kRecord, d.Nexusid));
  if (!f.r) return Fail(f.r.error());
  return d;
}

// One request of the session frame.
Result<std::string> SessionCall(const std::string& sid, std::string_view method,
                                const std::string& path, const std::optional<net::AnyMap>& query,
                                const std::optional<net::AnyMap>& body) {
  return net::HTTPCall(method, AccountURL(path), SessionHeaders(sid), query, body);
}

}  // namespace

std::string SendCodeResp::JSON() const {
  std::string out = "{";
  bool first = true;
  AppendInt(out, first, "cd", CD);
  return out + "}";
}

std::string DevicePage::JSON() const {
  std::string out = "{";
  bool first = true;
  jsonf::Key(out, first, "list");
  if (!List) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < List->size(); ++i) {
      const Device& d = (*List)[i];
      if (i > 0) out += ',';
      out += '{';
      bool f = true;
      AppendText(out, f, "deviceCode", d.DeviceCode);
      AppendText(out, f, "deviceModel", d.DeviceModel);
      AppendInt(out, f, "deviceType", d.DeviceType);
      AppendText(out, f, "hostName", d.HostName);
      AppendText(out, f, "id", d.ID);
      AppendText(out, f, "osVersion", d.OsVersion);
      AppendText(out, f, "nexusid", d.Nexusid);
      out += '}';
    }
    out += ']';
  }
  jsonf::Key(out, first, "page");
  out += '{';
  bool f = true;
  AppendInt(out, f, "page_index", Page.PageIndex);
  AppendInt(out, f, "page_size", Page.PageSize);
  AppendInt(out, f, "total", Page.Total);
  return out + "}}";
}

std::string MeteInfoResp::JSON() const {
  std::string out = "{";
  bool first = true;
  AppendText(out, first, "region", Region);
  AppendText(out, first, "username", Username);
  AppendText(out, first, "nickname", Nickname);
  AppendText(out, first, "phoneNumber", PhoneNumber);
  AppendText(out, first, "email", Email);
  AppendText(out, first, "profileImage", ProfileImage);
  AppendBool(out, first, "passwordEmpty", PasswordEmpty);
  AppendText(out, first, "encryptPhoneNumber", EncryptPhoneNumber);
  AppendText(out, first, "encryptEmail", EncryptEmail);
  return out + "}";
}

Result<SendCodeResp> DecodeSendCode(const std::string& data) {
  constexpr std::string_view kRecord = "orreryid.SendCodeResp";
  auto v = DataObject(data, kRecord);
  if (!v) return Fail(v.error());
  SendCodeResp r;
  if (auto f = jsonf::Int64(*v, "cd", kRecord, r.CD); !f) return Fail(f.error());
  return r;
}

Result<DevicePage> DecodeDevicePage(const std::string& data) {
  constexpr std::string_view kRecord = "orreryid.DevicePage";
  constexpr std::string_view kPage = "orreryid.DevicePageInfo";
  auto v = DataObject(data, kRecord);
  if (!v) return Fail(v.error());
  DevicePage page;
  if (const auto* list = jsonf::Member(*v, "list"); list && !list->is_null()) {
    if (!list->is_array()) return Fail(jsonf::TypeError(*list, "orreryid.DevicePage.list", "[]"));
    page.List.emplace();
    for (const auto& item : *list) {
      auto d = DecodeDevice(item);
      if (!d) return Fail(d.error());
      page.List->push_back(std::move(*d));
    }
  }
  if (const auto* p = jsonf::Member(*v, "page"); p && !p->is_null()) {
    if (!p->is_object()) return Fail(jsonf::TypeError(*p, "orreryid.DevicePage.page", kPage));
    jsonf::FirstError f;
    f(jsonf::Int64(*p, "page_index", kPage, page.Page.PageIndex));
    f(jsonf::Int64(*p, "page_size", kPage, page.Page.PageSize));
    f(jsonf::Int64(*p, "total", kPage, page.Page.Total));
    if (!f.r) return Fail(f.r.error());
  }
  return page;
}

Result<MeteInfoResp> DecodeMeteInfo(const std::string& data) {
  constexpr std::string_view kRecord = "orreryid.MeteInfoResp";
  auto v = DataObject(data, kRecord);
  if (!v) return Fail(v.error());
  MeteInfoResp m;
  jsonf::FirstError f;
  f(jsonf::String(*v, "region", kRecord, m.Region));
  f(jsonf::String(*v, "username", kRecord, m.Username));
  f(jsonf::String(*v, "nickname", kRecord, m.Nickname));
  f(jsonf::String(*v, "phoneNumber", kRecord, m.PhoneNumber));
  f(jsonf::String(*v, "email", kRecord, m.Email));
  f(jsonf::String(*v, "profileImage", kRecord, m.ProfileImage));
  f(jsonf::Bool(*v, "passwordEmpty", kRecord, m.PasswordEmpty));
  f(jsonf::String(*v, "encryptPhoneNumber", kRecord, m.EncryptPhoneNumber));
  f(jsonf::String(*v, "encryptEmail", kRecord, m.EncryptEmail));
  if (!f.r) return Fail(f.r.error());
  return m;
}

Result<std::string> DecodeTextMember(const std::string& data, const std::string& key,
                                     const std::string& record) {
  auto v = DataObject(data, record);
  if (!v) return Fail(v.error());
  std::string out;
  if (auto f = jsonf::String(*v, key, record, out); !f) return Fail(f.error());
  return out;
}

Result<std::string> SessionIDOrExpired() {
  std::shared_lock lock(session::SessionLock());
  const std::string& sid = session::SessionGlobal().SessionID;
  if (sid.empty()) return Fail(errno_::ErrLoginExpired);
  return sid;
}

net::StrMap SessionHeaders(const std::string& session_id) {
  return {{"Content-Type", "application/json"}, {"X-OrreryID-SessionID", session_id}};
}

std::string AccountURL(const std::string& path) { return env::Get(env::kOauthUri) + path; }

Result<std::string> CheckpwdLogic(const std::string& password) {
  const std::string path = "/api/daemon/checkpwd";
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data = SessionCall(*sid, "POST", path, std::nullopt, net::AnyMap{{"password", password}});
  if (!data) {
    LOG_ERROR("Checkpwd request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  LOG_DEBUG("uri={},resp={}", AccountURL(path), MaskBody(*data));
  auto token = DecodeTextMember(*data, "password_token", "orreryid.CheckPwdResp");
  if (!token) {
    LOG_ERROR("bind check resp data unmarshal error:[{}]", token.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return token;
}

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
  auto r = DecodeSendCode(*data);
  if (!r) {
    LOG_ERROR("bind check resp data unmarshal error:[{}]", r.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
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
  LOG_DEBUG("updatephoneemail resp={},err={}",
            MaskBody(data ? *data : net::ErrorData(data.error())),
            data ? "<nil>" : data.error().Text());
  if (!data) {
    LOG_ERROR("updatephoneemail request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  return data;
}

Result<> UnBindPlatformLogic(const std::string& platform) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data = SessionCall(*sid, "POST", "/api//daemon/unbindplatform/" + platform, std::nullopt,
                          std::nullopt);
  if (!data) {
    LOG_ERROR("devicelist request error:[{}]", data.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return {};
}

Result<DevicePage> DeviceListLogic(std::int32_t page_index, std::int32_t page_size) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data =
      SessionCall(*sid, "GET", "/api/daemon/devicelist",
                  net::AnyMap{{"page_index", page_index}, {"page_size", page_size}}, std::nullopt);
  if (!data) {
    LOG_ERROR("devicelist request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  LOG_DEBUG("resp={}", MaskBody(*data));
  auto page = DecodeDevicePage(*data);
  if (!page) {
    LOG_ERROR("bind check resp data unmarshal error:[{}]", page.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return page;
}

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

Result<MeteInfoResp> MeteInfoLogic() {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto data = SessionCall(*sid, "GET", "/api/daemon/meteinfo", std::nullopt, std::nullopt);
  if (!data) {
    LOG_ERROR("devicelist request error:[{}]", data.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  LOG_DEBUG("resp={}", MaskBody(*data));
  auto info = DecodeMeteInfo(*data);
  if (!info) {
    LOG_ERROR("bind check resp data unmarshal error:[{}]", info.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return info;
}

}  // namespace orrery::account
