// RSA encryption with PKCS #1 v1.5 padding, used to send fields to the
// account server encrypted with its public key, and the PEM block handling
// around it.
//
// Keys are PEM texts: a public key is a block holding an X.509
// SubjectPublicKeyInfo, a private key a block holding a PKCS #1 RSAPrivateKey.
// Only the first PEM block of a text is looked at; its type line is not.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orrery::rsa {

inline const Error ErrNotPem{"公钥格式错误,不是pem格式"};
inline const Error ErrPublicKey{"公钥解析失败"};
inline const Error ErrPrivateKey{"私钥解析失败"};
inline const Error ErrNotKeyPair{"不是有效的rsa公私钥对"};

// One PEM block: its type ("PUBLIC KEY"), its header lines as written
// ("Name: value" lines, empty when none) and its decoded content.
struct PemBlock {
  std::string type;
  std::string headers;
  std::string bytes;
};

// The first PEM block of text; ErrNotPem when there is none.
Result<PemBlock> DecodePem(std::string_view text);
// The block as PEM text (64-column Base64, headers kept).
Result<std::string> EncodePem(const PemBlock& block);

// One block of cipher bytes, fresh random padding each call. The plain text
// must fit the key (size in bytes minus 11).
Result<std::string> Encrypt(std::string_view plain, std::string_view public_pem);
Result<std::string> Decrypt(std::string_view cipher, std::string_view private_pem);

// A key pair as the account server's key is handled: the public key, an
// optional private key and the public PEM text in Base64.
class RSA {
 public:
  // Stores both keys, then checks that they form a pair by a round trip of
  // a short test text. The keys stay stored whatever the check says.
  Result<void> InitWithKey(std::string public_pem, std::string private_pem);
  // Base64 (standard, padded) of Encrypt(text) with the stored public key.
  Result<std::string> EncryptString(std::string_view text) const;

  const std::string& PublicKey() const { return public_; }
  const std::string& PrivateKey() const { return private_; }
  const std::string& PublicKeyBase64() const { return public_base64_; }

 private:
  std::string public_;
  std::string private_;
  std::string public_base64_;
};

}  // namespace orrery::rsa
