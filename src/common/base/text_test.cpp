/*
 * Checks the number, endpoint and percent-coding helpers against small tables, where an empty
 * optional or a null pointer marks input that must be refused. The table loops print the input
 * beside a failed check, so the failing row can be found.
 */
#include "base/text.h"

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace orrery {
namespace {

TEST(ParseDecimalTest, Table) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseDecimal(c.in);
    if (c.want) {
      // ASSERT rather than EXPECT: it leaves the test on failure, before the next line
      // dereferences a result that holds no value.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

TEST(ParseEndpointTest, Table) {
  struct Case {
    const char* in;
    const char* scheme;  // null: refused
    const char* host;
  } cases[] = {
      {"https://s3.example:9000", "https", "s3.example:9000"},
      {"http://h/", "http", "h"},
      {"bare.example", "https", "bare.example"},
      {"ftp://h", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"https://h/path", nullptr, nullptr},
      {"https://user@h", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseEndpoint(c.in);
    if (c.scheme == nullptr) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->Scheme, c.scheme) << c.in;
    EXPECT_EQ(got->Host, c.host) << c.in;
  }
}

TEST(PercentEncodingTest, RoundTripsAnyBytesAndReadsStrayPercentsAsText) {
  // The length is passed explicitly because the bytes contain a NUL, at which a plain C string
  // would end. The 16 bytes cover a two-byte UTF-8 letter, reserved characters, a control
  // character and the invalid byte 0xFF.
  const std::string bytes("Zo\xc3\xab's /a+b%~\t\x00\xff", 16);
  EXPECT_EQ(PercentEncode(bytes), "Zo%C3%AB%27s%20%2Fa%2Bb%25~%09%00%FF");
  EXPECT_EQ(PercentEncode("a/b c", true), "a/b%20c");
  EXPECT_EQ(PercentDecode(PercentEncode(bytes)), bytes);
  const struct {
    const char *in, *out;
  } stray[] = {{"100%", "100%"}, {"%4", "%4"}, {"%zz%41", "%zzA"}, {"%e2%82%ac", "\xe2\x82\xac"}};
  for (const auto& c : stray) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orrery
