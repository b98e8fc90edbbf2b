// Binding local user accounts of this machine to the signed-in cloud
// account. The device identifier (from the helper) and the local user's
// UUID, or the bind ID, travel encrypted with the account server's RSA
// public key, fetched anew for every call: Base64 of one PKCS #1 v1.5 block,
// fresh random padding each time. Requests use the session frame of
// manage.h.
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::account {

// The bind-check answer (the account service passes on UBID only).
struct BindCheckResp {
  std::string UBID;
  bool Flag = false;
  bool IsBindNexusid = false;  // is_bind_nexusid
};
Result<BindCheckResp> DecodeBindCheck(const std::string& data);

// POST /api/localbind/user/bind {NIMOID, UUID (both encrypted), Name}
// -> the bind ID. No device identifier: ErrNetworkFail.
Result<std::string> doBind(const std::string& uuid, const std::string& name);
// POST /api/localbind/user/unbind {UBID (encrypted)}.
Result<> doUnBind(const std::string& ubid);
// POST /api/localbind/user/bindcheckuser {NIMOID, UUID (both encrypted)}
// -> the bind ID, empty when the user is not bound. No device identifier:
// ErrNetworkFail.
Result<std::string> doCheckBind(const std::string& uuid);

// GetRSAKey's answer: the account server's key as PEM text of type
// "PUBLIC KEY" (headers and content kept, whatever type the server gave).
// A key that is not PEM fails with the coded error 7500 "system error".
Result<std::string> PublicKeyPem();

}  // namespace orrery::account
