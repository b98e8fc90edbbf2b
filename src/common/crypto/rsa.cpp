/*
 * Turns PEM texts into OpenSSL keys and runs single-block RSA encryption and decryption with them.
 * A key text passes through DecodePem, then through a DER parser for its kind, and the resulting
 * handle goes to Crypt, which serves both directions through its template arguments. Keys are
 * parsed anew on each call; the RSA class keeps only texts. Format errors come back as the fixed
 * errors of the header, while failures inside an OpenSSL operation carry the text from LastError.
 */
#include "crypto/rsa.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/digest.h"
#include "crypto/ossl.h"

namespace orrery::ossl {

std::string LastError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  // The code is already taken, so clearing the rest keeps stale entries from being reported as the
  // cause of a later failure.
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

}  // namespace orrery::ossl

namespace orrery::rsa {
namespace {

// Frees what PEM_read_bio hands out.
struct PemParts {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The pointers start as null and OPENSSL_free ignores null, so this also holds when PEM_read_bio
  // fails without filling them.
  ~PemParts() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

Result<ossl::PKey> ParsePublic(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return Fail(block.error());
  // The d2i functions advance the pointer they are given, so they get this local one.
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  ossl::PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->bytes.size())));
  ERR_clear_error();
  // d2i_PUBKEY accepts other algorithms too: an EC key parses without error and is turned away
  // only by the type check.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Fail(ErrPublicKey);
  return key;
}

Result<ossl::PKey> ParsePrivate(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return Fail(block.error());
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  // The "traditional" form of an RSA private key is PKCS #1.
  ossl::PKey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(block->bytes.size())));
  // The caller gets a fixed error, so OpenSSL's own entries are dropped here before a later
  // LastError could pick them up.
  ERR_clear_error();
  if (!key) return Fail(ErrPrivateKey);
  return key;
}

// Runs one encryption or decryption with PKCS #1 v1.5 padding.
template <auto Init, auto Run>
Result<std::string> Crypt(EVP_PKEY* key, std::string_view in, const char* what) {
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || Init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return Fail(Error::Wrap(what, Error(ossl::LastError("cannot set up"))));
  }
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  // Run is called twice: with a null output it only reports the room needed, then it writes the
  // data and sets len to the real length. Decrypting "orrery" with a 1024-bit key asks for 128
  // bytes first and ends with len at 6.
  std::size_t len = 0;
  if (Run(ctx.get(), nullptr, &len, src, in.size()) != 1) {
    return Fail(Error::Wrap(what, Error(ossl::LastError("failed"))));
  }
  std::string out(len, '\0');
  if (Run(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, src, in.size()) != 1) {
    return Fail(Error::Wrap(what, Error(ossl::LastError("failed"))));
  }
  // Without this a decrypted text would keep the zero bytes that filled the rest of the buffer.
  out.resize(len);
  return out;
}

// Six characters, enough to show a wrong pair.
constexpr std::string_view kPairCheckText = "orrery";

}  // namespace

Result<PemBlock> DecodePem(std::string_view text) {
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio || text.size() > static_cast<std::size_t>(INT32_MAX)) return Fail(ErrNotPem);
  PemParts parts;
  const int ok = PEM_read_bio(bio.get(), &parts.name, &parts.header, &parts.data, &parts.len);
  ERR_clear_error();
  if (ok != 1) return Fail(ErrNotPem);
  // The strings copy the buffers before parts frees them. The content is copied by length because
  // DER may contain zero bytes.
  return PemBlock{
      parts.name, parts.header ? parts.header : "",
      std::string(reinterpret_cast<const char*>(parts.data), static_cast<std::size_t>(parts.len))};
}

Result<std::string> EncodePem(const PemBlock& block) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), block.type.c_str(), block.headers.c_str(),
                            reinterpret_cast<const unsigned char*>(block.bytes.data()),
                            static_cast<long>(block.bytes.size())) <= 0) {
    return Fail(Error::Wrap("pem encode", Error(ossl::LastError("failed"))));
  }
  // data points into memory owned by bio, so the text must be copied out before bio is destroyed.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> Encrypt(std::string_view plain, std::string_view public_pem) {
  auto key = ParsePublic(public_pem);
  if (!key) return Fail(key.error());
  return Crypt<EVP_PKEY_encrypt_init, EVP_PKEY_encrypt>(key->get(), plain, "rsa encrypt");
}

Result<std::string> Decrypt(std::string_view cipher, std::string_view private_pem) {
  auto key = ParsePrivate(private_pem);
  if (!key) return Fail(key.error());
  return Crypt<EVP_PKEY_decrypt_init, EVP_PKEY_decrypt>(key->get(), cipher, "rsa decrypt");
}

Result<void> RSA::InitWithKey(std::string public_pem, std::string private_pem) {
  public_ = std::move(public_pem);
  private_ = std::move(private_pem);
  public_base64_ = Base64Encode(public_);
  // The public key is tried first, so when both texts are bad the error is the public key's.
  auto cipher = Encrypt(kPairCheckText, public_);
  if (!cipher) return Fail(cipher.error());
  auto plain = Decrypt(*cipher, private_);
  if (!plain) return Fail(plain.error());
  // Decrypting with a key that does not match may fail or may yield other bytes, so success alone
  // proves nothing and the texts are compared.
  if (*plain != kPairCheckText) return Fail(ErrNotKeyPair);
  return {};
}

// Needs only the public key, so it can work after a failed InitWithKey. Before any InitWithKey the
// stored text is empty and the result is ErrNotPem.
Result<std::string> RSA::EncryptString(std::string_view text) const {
  auto cipher = Encrypt(text, public_);
  if (!cipher) return Fail(cipher.error());
  return Base64Encode(*cipher);
}

}  // namespace orrery::rsa
