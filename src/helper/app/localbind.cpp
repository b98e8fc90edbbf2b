/*
 * Each of the four calls takes the same path: encrypt the arguments, send them to the account
 * server, then decode one member of the data that comes back. The encrypted texts return as a list
 * in argument order, and each call picks them by position when it names the request fields. A step
 * that fails ends the call with an error, so nothing is sent once encryption has failed. The calls
 * share helpers but no state here, and they differ in how they report a reply that cannot be
 * decoded.
 */
#include "app/localbind.h"

#include <cstdio>
#include <limits>

#include "base/digest.h"
#include "base/env.h"
#include "base/log.h"
#include "base/record.h"
#include "base/text.h"
#include "crypto/bind_core.h"
#include "crypto/rsa.h"
#include "net/errno.h"
#include "net/http_call.h"

namespace orrery::helper {
namespace {

// The fields encrypted with a key fetched for this call.
Result<std::vector<std::string>> EncryptFields(std::initializer_list<const std::string*> fields) {
  // Fetched once, before the loop, so all fields of one request are encrypted under the same key
  // even if the server changes it between calls.
  auto key = bind_core::DoGetRSAKey();
  if (!key) return Fail(key.error());
  std::vector<std::string> out;
  for (const std::string* f : fields) {
    auto cipher = rsa::Encrypt(*f, *key);
    // The first failure drops the texts already made. A successful result therefore has exactly
    // one entry per field, which is what makes the callers' fixed indexes valid.
    if (!cipher) return Fail(cipher.error());
    // The cipher is raw bytes; Base64 turns it into text that a query or a JSON body can carry.
    out.push_back(Base64Encode(*cipher));
  }
  return out;
}

// The answers' data records.
struct FlagReply {
  // Used for both yes/no calls. A reply without the member reads as false, not as an error.
  bool Flag = false;
  static constexpr std::string_view kTypeName = "localbind.FlagReply";
  static constexpr auto Fields() { return std::tuple{record::Member("Flag", &FlagReply::Flag)}; }
};
struct BindCheckReply {
  // Stays empty when the reply has no such member, so DoCheckBind can succeed with an empty
  // string.
  std::string UBID;
  static constexpr std::string_view kTypeName = "localbind.BindCheckReply";
  static constexpr auto Fields() {
    return std::tuple{record::Member("UBID", &BindCheckReply::UBID)};
  }
};
struct CaptchaReply {
  std::int32_t Cd = 0;
  static constexpr std::string_view kTypeName = "localbind.CaptchaReply";
  static constexpr auto Fields() { return std::tuple{record::Member("Cd", &CaptchaReply::Cd)}; }
};

Result<bool> FlagOf(const std::string& data) {
  auto r = record::From<FlagReply>(data);
  if (!r) return Fail(r.error());
  return r->Flag;
}

// Joined as plain text, so path has to bring its own leading slash.
std::string Url(const char* path) { return env::Get(env::kOauthUri) + path; }

}  // namespace

Result<bool> DoCheckNIMOID(const std::string& nimoid) {
  auto fields = EncryptFields({&nimoid});
  if (!fields) return Fail(fields.error());
  // The query map is the fourth argument; the POST calls leave it out and pass their map fifth, as
  // the body.
  auto data = net::HTTPCall("GET", Url("/api/localbind/nimoid"), std::nullopt,
                            net::AnyMap{{"NIMOID", (*fields)[0]}});
  if (!data) {
    LOG_ERROR("nimoid check error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto flag = FlagOf(*data);
  // This tests whether decoding failed, not the answer: a decoded false is still a success. The
  // decoder's error is returned unchanged.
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
  // The lambda runs only on a decoded record; an error passes through transform untouched.
  Result<std::string> ubid =
      record::From<BindCheckReply>(*data).transform([](const BindCheckReply& r) { return r.UBID; });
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
  Result<std::int32_t> cd =
      record::From<CaptchaReply>(*data).transform([](const CaptchaReply& r) { return r.Cd; });
  // The decoder's text goes to the log only, since the caller gets the general network error
  // instead.
  if (!cd) {
    LOG_ERROR("send reset captcha resp data unmarshal error:[{}]", cd.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return cd;
}

Result<bool> DoVerifyResetCaptcha(const std::string& ubid, const std::string& account,
                                  const std::string& code) {
  // The order here fixes the indexes below: 0 is ubid, 1 is account, 2 is code.
  auto fields = EncryptFields({&ubid, &account, &code});
  if (!fields) return Fail(fields.error());
  auto data = net::HTTPCall(
      "POST", Url("/api/localbind/valid"), std::nullopt, std::nullopt,
      net::AnyMap{{"UBID", (*fields)[0]}, {"Account", (*fields)[1]}, {"Code", (*fields)[2]}});
  if (!data) {
    std::printf("verify captcha error:[%s]\n", data.error().Text().c_str());
    // Standard output is buffered in full when it is not a terminal, so without the flush the line
    // could appear much later.
    std::fflush(stdout);
    LOG_ERROR("verify captcha error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto flag = FlagOf(*data);
  // A code the server rejects arrives as a successful false and passes this test; callers must
  // check both the result and its value.
  if (!flag) {
    LOG_ERROR("verify captcha resp data unmarshal error:[{}]", flag.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  return flag;
}

}  // namespace orrery::helper
