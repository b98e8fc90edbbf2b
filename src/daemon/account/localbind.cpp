/*
 * Ties a local user to the signed-in account, removes that tie or looks it up, sending the
 * identifiers encrypted. Each of these calls takes the session ID, fetches the server's key,
 * encrypts and then posts, and the first failure ends it, so no binding request leaves with a part
 * missing. Binding and checking also need the device identifier and decode a bind ID from the
 * answer, while unbinding needs only the bind ID and looks at no answer data. The key can also be
 * had on its own as PEM text.
 */
#include "account/localbind.h"

#include "account/manage.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/bind_core.h"
#include "crypto/rsa.h"
#include "helperclient/nimoid.h"
#include "net/errno.h"

namespace orrery::account {
namespace {

// The server's key loaded the way the binding calls use it: no private key,
// so the pair check fails and is not looked at.
rsa::RSA KeyOnly(std::string public_pem) {
  rsa::RSA key;
  (void)key.InitWithKey(std::move(public_pem), "");
  return key;
}

}  // namespace

Result<std::string> doBind(const std::string& uuid, const std::string& name) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto nimoid = helperclient::GetNIMOID();
  // The helper's own error is replaced here, so a caller cannot tell a missing device identifier
  // from a failed network.
  if (!nimoid) return Fail(errno_::ErrNetworkFail);
  auto pem = bind_core::DoGetRSAKey();
  if (!pem) return Fail(pem.error());
  // One key object serves both encryptions, so the key is fetched once per bind. The move gives up
  // the PEM text, which must not be used after this.
  const rsa::RSA key = KeyOnly(std::move(*pem));
  auto enc_nimoid = key.EncryptString(*nimoid);
  if (!enc_nimoid) return Fail(enc_nimoid.error());
  auto enc_uuid = key.EncryptString(uuid);
  if (!enc_uuid) return Fail(enc_uuid.error());

  // Kept in a variable because both error logs below name it.
  const std::string url = AccountURL("/api/localbind/user/bind");
  auto data =
      net::HTTPCall("POST", url, SessionHeaders(*sid), std::nullopt,
                    net::AnyMap{{"NIMOID", *enc_nimoid}, {"UUID", *enc_uuid}, {"Name", name}});
  if (!data) {
    LOG_ERROR("bind local user error:[{}],uri={}", data.error().Text(), url);
    return Fail(data.error());
  }
  auto bound = record::From<BindResp>(*data);
  if (!bound) {
    LOG_ERROR("bind local user data unmarshal error:[{}],uri={}", bound.error().Text(), url);
    // The request itself succeeded, but an answer without a readable bind ID is of no use to the
    // caller and counts as a network failure.
    return Fail(errno_::ErrNetworkFail);
  }
  return bound->UBID;
}

Result<> doUnBind(const std::string& ubid) {
  auto sid = SessionIDOrExpired();
  if (!sid) return Fail(sid.error());
  auto pem = bind_core::DoGetRSAKey();
  if (!pem) return Fail(pem.error());
  // Only one value is encrypted, so the key lives just for this expression.
  auto enc = KeyOnly(std::move(*pem)).EncryptString(ubid);
  if (!enc) return Fail(enc.error());
  auto data = net::HTTPCall("POST", AccountURL("/api/localbind/user/unbind"), SessionHeaders(*sid),
                            std::nullopt, net::AnyMap{{"UBID", *enc}});
  if (!data) {
    LOG_ERROR("unbind local user request error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  // The server's answer is not decoded; a successful call is the whole result.
  return {};
}

// Takes the same steps as doBind, without a name to send, and logs each failure where it occurs.
Result<std::string> doCheckBind(const std::string& uuid) {
  auto sid = SessionIDOrExpired();
  if (!sid) {
    // The text can be fixed because ErrLoginExpired is the only error SessionIDOrExpired returns.
    LOG_ERROR("doCheckBind sessionid is nil err=errno.ErrLoginExpired");
    return Fail(sid.error());
  }
  auto nimoid = helperclient::GetNIMOID();
  if (!nimoid) {
    LOG_ERROR("GetNIMOID fail err={}", nimoid.error().Text());
    return Fail(errno_::ErrNetworkFail);
  }
  auto pem = bind_core::DoGetRSAKey();
  if (!pem) {
    LOG_ERROR("DoGetRSAKey fail err={}", pem.error().Text());
    return Fail(pem.error());
  }
  const rsa::RSA key = KeyOnly(std::move(*pem));
  auto enc_nimoid = key.EncryptString(*nimoid);
  if (!enc_nimoid) {
    LOG_ERROR("sRsa.EncryptString fail err={}", enc_nimoid.error().Text());
    return Fail(enc_nimoid.error());
  }
  auto enc_uuid = key.EncryptString(uuid);
  if (!enc_uuid) {
    LOG_ERROR("sRsa.EncryptString fail err={}", enc_uuid.error().Text());
    return Fail(enc_uuid.error());
  }
  auto data =
      net::HTTPCall("POST", AccountURL("/api/localbind/user/bindcheckuser"), SessionHeaders(*sid),
                    std::nullopt, net::AnyMap{{"NIMOID", *enc_nimoid}, {"UUID", *enc_uuid}});
  if (!data) {
    LOG_ERROR("bind check error:[{}]", data.error().Text());
    return Fail(data.error());
  }
  auto r = record::From<BindCheckResp>(*data);
  if (!r) {
    LOG_ERROR("bind check resp data unmarshal error:[{}]", r.error().Text());
    // Passes on the decoder's own error, unlike doBind, which turns it into ErrNetworkFail.
    return Fail(r.error());
  }
  // An empty UBID is still a success, so callers must look at the text and not only at the Result.
  return r->UBID;
}

// Does not look for a session itself. A failed fetch keeps its own error; only text that does not
// decode as PEM becomes 7500.
Result<std::string> PublicKeyPem() {
  auto pem = bind_core::DoGetRSAKey();
  if (!pem) return Fail(pem.error());
  auto block = rsa::DecodePem(*pem);
  if (!block) return Fail(Error::Coded(7500, "system error"));
  // Changes the label alone; the block's headers and bytes go back out as they were decoded.
  block->type = "PUBLIC KEY";
  auto out = rsa::EncodePem(*block);
  if (!out) return Fail(out.error());
  LOG_INFO("rsa public key={}", *out);
  return out;
}

}  // namespace orrery::account
