#include "app/localbind.h"

#include <cstdio>
#include <limits>

#include "base/digest.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/bind_core.h"
#include "crypto/rsa.h"
#include "net/errno.h"
#include "net/http_call.h"

namespace orrery::helper {
namespace {

// The fields encrypted with a key fetched for this call.
Result<std::vector<std::string>> EncryptFields(std::initializer_list<const std::string*> fields) {
  auto key = bind_core::DoGetRSAKey();
  if (!key) return Fail(key.error());
  std::vector<std::string> out;
  for (const std::string* f : fields) {
    auto cipher = rsa::Encrypt(*f, *key);
    if (!cipher) return Fail(cipher.error());
    out.push_back(Base64Encode(*cipher));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member named key (exactly, else without regard to case), or nullptr.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

Result<nlohmann::json> ReplyObject(const std::string& data) {
  auto doc = json::Parse(data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("reply data is not an object");
  return doc;
}

Result<bool> BoolMember(const std::string& data, std::string_view key) {
  auto obj = ReplyObject(data);
  if (!obj) return Fail(obj.error());
  const nlohmann::json* v = Member(*obj, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return Fail(std::string(key) + " is not a boolean");
  return v->get<bool>();
}

std::string Url(const char* path) { return env::Get(env::kOauthUri) + path; }

}  // namespace

Result<bool> DoCheckNIMOID(const std::string& nimoid) {
  auto fields = EncryptFields({&nimoid});
  if (!fields) return Fail(fields.error());
  auto data = net::HTTPCall("GET", Url("/api/localbind/nimoid"), std::nullopt,
                            net::AnyMap{{"NIMOID", (*fields)[0]}});
  if (!data) {
    LOG_ERROR("nimoid check error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto flag = BoolMember(*data, "Flag");
  if (!flag) LOG_ERROR("nimoid check resp data unmarshal error:[{}]", flag.error().Text());
  return flag;
}

Result<std::string> DoCheckBind(const std::string& nimoid, const std::string& uuid) {
  auto fields = EncryptFields({&nimoid, &uuid});
  if (!fields) return Fail(fields.error());
  auto data =
      net::HTTPCall("POST", Url("/api/localbind/user/bindcheck"), std::nullopt, std::nullopt,
                    net::AnyMap{{"NIMOID", (*fields)[0]}, {"UUID", (*fields)[1]}});
  if (!data) {
    LOG_ERROR("bind check error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  Result<std::string> ubid = [&]() -> Result<std::string> {
    auto obj = ReplyObject(*data);
    if (!obj) return Fail(obj.error());
    const nlohmann::json* v = Member(*obj, "UBID");
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) return Fail("UBID is not a text");
    return v->get<std::string>();
  }();
  if (!ubid) LOG_ERROR("bind check resp data unmarshal error:[{}]", ubid.error().Text());
  return ubid;
}

Result<std::int32_t> DoSendResetCaptcha(const std::string& ubid, const std::string& account) {
  auto fields = EncryptFields({&ubid, &account});
  if (!fields) return Fail(fields.error());
  auto data = net::HTTPCall("POST", Url("/api/localbind/send/captcha"), std::nullopt, std::nullopt,
                            net::AnyMap{{"UBID", (*fields)[0]}, {"Account", (*fields)[1]}});
  if (!data) {
    LOG_ERROR("send reset captcha error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  Result<std::int32_t> cd = [&]() -> Result<std::int32_t> {
    auto obj = ReplyObject(*data);
    if (!obj) return Fail(obj.error());
    const nlohmann::json* v = Member(*obj, "Cd");
    if (v == nullptr || v->is_null()) return 0;
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && !v->is_number_unsigned() &&
        v->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min())
      return static_cast<std::int32_t>(v->get<std::int64_t>());
    return Fail("Cd is not a 32-bit integer");
  }();
  if (!cd) {
    LOG_ERROR("send reset captcha resp data unmarshal error:[{}]", cd.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return cd;
}

Result<bool> DoVerifyResetCaptcha(const std::string& ubid, const std::string& account,
                                  const std::string& code) {
  auto fields = EncryptFields({&ubid, &account, &code});
  if (!fields) return Fail(fields.error());
  auto data = net::HTTPCall(
      "POST", Url("/api/localbind/valid"), std::nullopt, std::nullopt,
      net::AnyMap{{"UBID", (*fields)[0]}, {"Account", (*fields)[1]}, {"Code", (*fields)[2]}});
  if (!data) {
    std::printf("verify captcha error:[%s]\n", data.error().Text().c_str());
    std::fflush(stdout);
    LOG_ERROR("verify captcha error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto flag = BoolMember(*data, "Flag");
  if (!flag) {
    LOG_ERROR("verify captcha resp data unmarshal error:[{}]", flag.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return flag;
}

}  // namespace orrery::helper
