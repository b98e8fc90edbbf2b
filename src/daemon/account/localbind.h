// Binding local user accounts of this machine to the signed-in cloud
// account. The device identifier (from the helper) and the local user's
// UUID, or the bind ID, travel encrypted with the account server's RSA
// public key, fetched anew for every call: Base64 of one PKCS #1 v1.5 block,
// fresh random padding each time. Requests use the session frame of
// manage.h.
#pragma once

#include <string>

#include "base/error.h"
#include "base/record.h"

namespace orrery::account {

// The bind-check answer (the account service passes on UBID only).
struct BindCheckResp {
  std::string UBID;
  bool Flag = false;
  bool IsBindNexusid = false;

  static constexpr std::string_view kTypeName = "orreryid.BindCheckResp";
  static constexpr auto Fields() {
    using record::Member;
    using R = BindCheckResp;
    return std::tuple{Member("UBID", &R::UBID), Member("flag", &R::Flag),
                      Member("is_bind_nexusid", &R::IsBindNexusid)};
  }
};

// The bind answer.
struct BindResp {
  std::string UBID;
  static constexpr std::string_view kTypeName = "orreryid.BindResp";
  static constexpr auto Fields() { return std::tuple{record::Member("UBID", &BindResp::UBID)}; }
};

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
