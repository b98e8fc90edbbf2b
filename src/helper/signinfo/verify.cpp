// The check of a signed authorisation: the signer's certificate and
// signature out of the body, the signature over the data, and the signer's
// certificate against the trusted ones (see signinfo.h).
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "base/log.h"
#include "crypto/ossl.h"
#include "signinfo/signinfo.h"

namespace orrery::helper::signinfo {
namespace {

// A whole DER certificate; trailing bytes are refused.
Result<ossl::X509Ptr> ParseCertificate(std::string_view der) {
  // d2i_X509 moves p past the bytes it consumed, so p ends up equal to end only when the
  // certificate fills the whole input. One extra newline after a valid certificate leaves p one
  // byte short, and the input is refused below.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return Fail("x509: cannot parse the certificate: " + ossl::LastError("malformed certificate"));
  }
  // A successful parse may still leave entries in OpenSSL's error queue; dropped here, they cannot
  // be taken for the cause of a later failure.
  ERR_clear_error();
  if (p != end) return Fail("trailing data after the certificate");
  return cert;
}

// Checks an RSA PKCS#1 v1.5 signature over the SHA-256 digest of data. The key is only borrowed,
// and the caller has already made sure that it is RSA, which the padding call relies on.
Result<> VerifyData(EVP_PKEY* key, std::string_view signature, std::string_view data) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return Fail(ossl::LastError("cannot set up the signature check"));
  }
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so only
  // an exact 1 passes.
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  if (ok != 1) return Fail("crypto/rsa: verification error");
  return {};
}

// Whether parent signed child, by the rules of the standard X.509 check
// without names, validity periods or chains.
Result<> CheckSignatureFrom(X509* child, X509* parent) {
  const std::uint32_t flags = X509_get_extension_flags(parent);
  if (flags & EXFLAG_INVALID) return Fail("x509: invalid extensions in the issuing certificate");
  const bool v3 = X509_get_version(parent) == X509_VERSION_3;
  const bool constraints = (flags & EXFLAG_BCONS) != 0;
  // A version 3 parent must carry basic constraints, and constraints of any version must say CA. A
  // version 1 parent without the extension therefore passes, while a version 3 one is refused.
  if ((v3 && !constraints) || (constraints && !(flags & EXFLAG_CA)))
    return Fail("x509: the issuing certificate is not a certificate authority");
  // Key usage restricts the parent only when the extension is present; without it this test is
  // skipped.
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(parent) & KU_KEY_CERT_SIGN))
    return Fail("x509: the issuing certificate may not sign certificates");
  EVP_PKEY* key = X509_get0_pubkey(parent);
  if (key == nullptr) return Fail(ossl::LastError("x509: the issuing certificate has no key"));
  if (X509_verify(child, key) != 1)
    return Fail("x509: signature check failed: " + ossl::LastError("bad signature"));
  return {};
}

}  // namespace

Result<> VerifySignInfo(const std::vector<std::string>& trusted, std::string_view sig,
                        std::string_view data) {
  if (sig.empty() || data.empty() || trusted.empty()) return Fail("invalid arguments");
  auto info = Decode(sig);
  if (!info) return Fail(info.error());
  if (!info->header || info->header->Subjects.items.empty()) return Fail("invalid header");
  const HeaderSubject* cert_subject = info->header->Subjects.Get("certificate");
  if (cert_subject == nullptr) return Fail("no certificate found");
  const HeaderSubject* sig_subject = info->header->Subjects.Get("signature");
  if (sig_subject == nullptr) return Fail("no signature found");
  auto cert_bytes = Cut(info->Body, *cert_subject);
  if (!cert_bytes) return Fail(cert_bytes.error());
  auto signature = Cut(info->Body, *sig_subject);
  if (!signature) return Fail(signature.error());

  auto cert = ParseCertificate(*cert_bytes);
  if (!cert) {
    LOG_DEBUG("x509 parse error {}", cert.error().Text());
    return Fail(cert.error());
  }
  // This is the algorithm the issuer used to sign the certificate, not the one behind the
  // signature over data, which VerifyData fixes itself.
  if (X509_get_signature_nid(cert->get()) != NID_sha256WithRSAEncryption)
    return Fail("unsupported crypto algorithm");
  // The key belongs to cert, so it is not freed here and cert must outlive its use.
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  ERR_clear_error();
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return Fail("no public key found");
  // Success here only ties data to the signer's key; whether that signer is trusted is settled by
  // the loop below.
  if (auto ok = VerifyData(key, *signature, data); !ok) {
    LOG_DEBUG("verify signature error {}", ok.error().Text());
    return ok;
  }

  // One trusted certificate that directly signed the signer's is enough. An entry that cannot be
  // parsed is skipped rather than ending the search, and if all fail, the error of the last one
  // tried is returned.
  Error last("no trusted certificate signed the signer's certificate");
  for (const auto& der : trusted) {
    auto parent = ParseCertificate(der);
    if (!parent) {
      LOG_DEBUG("parse certList error {}", parent.error().Text());
      last = parent.error();
      continue;
    }
    auto ok = CheckSignatureFrom(cert->get(), parent->get());
    ERR_clear_error();
    if (ok) return {};
    LOG_DEBUG("check signature error {}", ok.error().Text());
    last = ok.error();
  }
  return Fail(last);
}

}  // namespace orrery::helper::signinfo
