/*
 * Tests for the RSA and PEM functions, the Referer rule and the developer-mode error texts. The
 * RSA cases generate their keys at run time through NewPair, so no key material is stored here,
 * and they check both results and which error a bad key leads to. The other cases compare fixed
 * inputs with fixed texts and need no network.
 */
#include "crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "base/digest.h"
#include "crypto/bind_core.h"
#include "crypto/ossl.h"
#include "devmode/errcode.h"

namespace orrery {
namespace {

// A fresh key pair: (SubjectPublicKeyInfo PEM, PKCS #1 private key PEM).
std::pair<std::string, std::string> NewPair(const char* type = "RSA") {
  // 1024 bits make a cipher block of 128 bytes, which the size checks below rely on. Any type
  // other than "RSA" gives a P-256 key, used as a well-formed key of the wrong algorithm.
  ossl::PKey key(std::string_view(type) == "RSA"
                     ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024))
                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EXPECT_TRUE(key);
  auto text = [](auto write) {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(write(bio.get()), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  std::string pub = text([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
  // For an RSA key the traditional writer produces PKCS #1, the form rsa::Decrypt parses. The null
  // cipher leaves the key unencrypted.
  std::string priv = text([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
  });
  return {pub, priv};
}

TEST(Rsa, RoundTripWithFreshPaddingEachTime) {
  auto [pub, priv] = NewPair();
  auto a = rsa::Encrypt("device-id", pub);
  auto b = rsa::Encrypt("device-id", pub);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 128u);
  // Equal plain texts must give different blocks, because the padding is random.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(rsa::Decrypt(*a, priv).value(), "device-id");
  EXPECT_EQ(rsa::Decrypt(*b, priv).value(), "device-id");

  rsa::RSA r;
  ASSERT_TRUE(r.InitWithKey(pub, priv));
  auto s = r.EncryptString("uuid");
  ASSERT_TRUE(s);
  EXPECT_EQ(rsa::Decrypt(Base64Decode(*s).value(), priv).value(), "uuid");
  EXPECT_EQ(Base64Decode(r.PublicKeyBase64()).value(), pub);
}

TEST(Rsa, KeyErrorsCarryTheirTexts) {
  auto [pub, priv] = NewPair();
  auto [other_pub, other_priv] = NewPair();
  auto [ec_pub, ec_priv] = NewPair("EC");
  EXPECT_TRUE(rsa::Encrypt("x", "no pem here").error().Is(rsa::ErrNotPem));
  EXPECT_TRUE(rsa::Encrypt("x", ec_pub).error().Is(rsa::ErrPublicKey));
  // The private key is valid PEM, so it passes DecodePem and fails only when its content is parsed
  // as a SubjectPublicKeyInfo.
  EXPECT_TRUE(rsa::Encrypt("x", priv).error().Is(rsa::ErrPublicKey));
  // The key is parsed before the cipher text is looked at, so the "x" plays no part in these two
  // errors.
  EXPECT_TRUE(rsa::Decrypt("x", "").error().Is(rsa::ErrNotPem));
  EXPECT_TRUE(rsa::Decrypt("x", pub).error().Is(rsa::ErrPrivateKey));
  // Longer than one block can hold.
  EXPECT_FALSE(rsa::Encrypt(std::string(118, 'a'), pub));
  // The padding takes at least 11 bytes of the 128-byte block, so 117 is the longest text that
  // fits and 118 is one too many.
  EXPECT_TRUE(rsa::Encrypt(std::string(117, 'a'), pub));

  rsa::RSA r;
  auto mixed = r.InitWithKey(pub, other_priv);
  ASSERT_FALSE(mixed);
  // Stored whatever the check says; encryption still works with the public key.
  EXPECT_EQ(r.PublicKey(), pub);
  EXPECT_TRUE(r.EncryptString("a"));
  // The encryption half succeeds here; the empty private key then fails as not being PEM.
  EXPECT_FALSE(r.InitWithKey(pub, ""));
}

TEST(Rsa, PemBlockRelabelledKeepsHeadersAndContent) {
  auto [pub, priv] = NewPair();
  // PEM_read_bio skips lines ahead of the first BEGIN line, so the leading text must not matter.
  auto block = rsa::DecodePem("junk before\n" + pub);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "PUBLIC KEY");
  block->type = "RSA PUBLIC KEY";
  block->headers = "Comment: test\n";
  auto other = rsa::EncodePem(*block);
  ASSERT_TRUE(other);
  auto again = rsa::DecodePem(*other);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, "RSA PUBLIC KEY");
  EXPECT_EQ(again->bytes, block->bytes);
  // Looks for the header inside the text, so the test does not depend on the line ending around
  // it.
  EXPECT_NE(again->headers.find("Comment: test"), std::string::npos);
}

TEST(BindCore, RefererIsSchemeAndHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://id.example.com/oauth", "https://id.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://h/a/b", "http://h"},
  };
  for (auto [uri, want] : cases) EXPECT_EQ(bind_core::RefererOf(uri).value(), want) << uri;
  EXPECT_FALSE(bind_core::RefererOf("id.example.com/oauth"));
}

TEST(DevMode, ErrCodeTexts) {
  using devmode::ErrCode;
  EXPECT_EQ(devmode::String(ErrCode::InvalidArgs), "1001: invalid arguments");
  EXPECT_EQ(devmode::String(ErrCode::NotLogin), "1002: not login");
  EXPECT_EQ(devmode::String(ErrCode::NetworkRequest), "1004: failed to send network request");
  EXPECT_EQ(devmode::String(ErrCode::SaveFile), "1007: failed to save file");
  EXPECT_EQ(devmode::String(ErrCode::NoPermission), "1008: no permission");
  // The enum has a fixed underlying type, so casting 42 to it is well defined even though no
  // enumerator has that value.
  EXPECT_EQ(devmode::String(static_cast<ErrCode>(42)), "0: unknown error");
}

}  // namespace
}  // namespace orrery
