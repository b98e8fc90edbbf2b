/*
 * The tests pin the registration plaintext byte by byte, then send it through RSA with a key pair
 * made on the spot, and read serial numbers from a temporary root. The time is passed in rather
 * than taken from the clock, which gives the seconds field an exact expected value.
 */
#include "app/nimoid.h"

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "crypto/ossl.h"
#include "crypto/rsa.h"
#include "test_util.h"

namespace orrery::helper {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// With 64 characters the plaintext is 16 + 1 + 4 + 1 + 64 = 86 bytes.
const std::string kMachine(64, 'e');

TEST(NIMOIDRegistration, PlaintextLayoutWithTheSecondsSinceTheEpoch) {
  const std::string uuid(16, 'u');
  struct Case {
    seconds since_epoch;
    std::string field;
    milliseconds extra;  // below a second: not counted
  };
  // The s suffix keeps the zero bytes; as plain C strings these literals would end at the first
  // one.
  const Case cases[] = {
      {seconds(10), "\x00\x00\x00\x0a"s, milliseconds(999)},
      {seconds(0), "\x00\x00\x00\x00"s, milliseconds(999)},
      {seconds(0x01020304), "\x01\x02\x03\x04"s, milliseconds(999)},
      {seconds(-1), "\xff\xff\xff\xff"s, milliseconds(0)},  // before the epoch: modulo 2^32
      {seconds((std::int64_t{1} << 32) + 5), "\x00\x00\x00\x05"s,
       milliseconds(999)},  // past 2^32 seconds
  };
  for (const auto& c : cases) {
    // The extra 999 ms must not round up: 10.999 s still gives 0a. The case before the epoch adds
    // none, because -1 s + 999 ms is -0.001 s, which is cut to 0 and not to -1.
    const auto now = system_clock::time_point(kRegistrationEpoch) + c.since_epoch + c.extra;
    const std::string plain = RegistrationPlaintext(uuid, now, kMachine);
    // Asserted first, since substr throws when its start lies past the end.
    ASSERT_EQ(plain.size(), 86u);
    EXPECT_EQ(plain.substr(0, 16), uuid);
    EXPECT_EQ(plain.substr(16, 1), "@");
    EXPECT_EQ(plain.substr(17, 4), c.field) << c.since_epoch.count();
    EXPECT_EQ(plain.substr(21, 1), "@");
    EXPECT_EQ(plain.substr(22), kMachine);
  }
  // 2021-01-01 00:00:10 in UTC+8.
  EXPECT_EQ(kRegistrationEpoch.time_since_epoch(), seconds(1609430400));
}

TEST(NIMOIDRegistration, EncryptedTextDecryptsToAFreshUUIDEachTime) {
  // A 2048-bit key holds 256 - 11 = 245 bytes of plaintext, so the 86 bytes fit in one block.
  ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  ASSERT_TRUE(key);
  // Writes either half of the same pair as PEM, so what the public text encrypts the private text
  // can decrypt.
  auto pem = [&](bool priv) {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(priv ? PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0,
                                                          nullptr, nullptr)
                   : PEM_write_bio_PUBKEY(bio.get(), key.get()),
              1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The BIO owns the buffer and frees it on return, so the bytes are copied out.
    return std::string(data, static_cast<std::size_t>(n));
  };
  const auto now = system_clock::time_point(kRegistrationEpoch) + seconds(10);
  auto a = encryptNIMOID(kMachine, pem(false), now);
  auto b = encryptNIMOID(kMachine, pem(false), now);
  ASSERT_TRUE(a && b);
  auto pa = rsa::Decrypt(*a, pem(true));
  auto pb = rsa::Decrypt(*b, pem(true));
  ASSERT_TRUE(pa && pb);
  // The @ is no hex digit, so it ends the \x0a escape.
  EXPECT_EQ(pa->substr(16), "@\x00\x00\x00\x0a@"s + kMachine);
  // Random padding makes the two ciphers differ anyway; only the decrypted bytes show that the
  // UUID is fresh.
  EXPECT_NE(pa->substr(0, 16), pb->substr(0, 16));
  EXPECT_EQ(static_cast<unsigned char>((*pa)[6]) >> 4, 4);     // version 4
  // Without the cast, a signed char with its top bit set would shift to a negative number.
  EXPECT_EQ(static_cast<unsigned char>((*pa)[8]) >> 6, 0b10);  // RFC 4122 variant
  EXPECT_FALSE(encryptNIMOID(kMachine, "not a key"));
}

TEST(NIMOIDRegistration, SerialNumberFromTheFirmware) {
  test::TempDir root;
  test::ScopedEnv env("ORRERY_TEST_ROOT", root.path());
  // The temporary root has no serial file yet, so this covers the unreadable case.
  EXPECT_FALSE(DeviceSerial());
  // A null second member marks content that must be refused. The inner space of "S 1" has to
  // survive.
  const std::pair<const char*, const char*> cases[] = {
      {"PF2ABCDE\n", "PF2ABCDE"}, {"S 1\n\n", "S 1"}, {"\n", nullptr}, {"", nullptr}};
  for (auto [content, want] : cases) {
    root.Write("sys/class/dmi/id/product_serial", content);
    auto serial = DeviceSerial();
    if (want) {
      EXPECT_EQ(serial.value(), want);
    } else {
      EXPECT_FALSE(serial) << content;
    }
  }
}

}  // namespace
}  // namespace orrery::helper
