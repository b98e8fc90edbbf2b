// The canonical JSON form checked against the reference rules: a server
// answer is decoded into untyped values (every number a double) and encoded
// again with sorted keys, shortest double formatting and HTML escapes. Each
// expected text is what the servers' reference client produces for the input.
#include "base/gojson.h"

#include <gtest/gtest.h>

#include <string>

#include "net/envelope.h"

namespace orrery {
namespace {

// One table row: the JSON text to decode, and either the encoded text or, in SyntaxErrors, the
// message expected for it.
struct Case {
  const char* input;
  const char* want;
};

// A decoding failure comes back as text, so a row that fails to decode shows its message in the
// comparison instead of reading a value that is not there.
std::string Reencode(const std::string& text) {
  auto v = net::DecodeJSON(text);
  if (!v) return "error: " + v.error().Text();
  return gojson::Marshal(*v);
}

// The rows sit on both sides of the two layout limits: 1e-6 and 1e20 are still plain, 1e-7 and
// 1e21 take an exponent. For 123456789012345678901 the shortest digits are the 17 of
// 12345678901234568, and four zeros fill them up to the 21 places of the integer part.
TEST(GoJsonReencode, Numbers) {
  const Case cases[] = {
      {"0", "0"},
      {"1", "1"},
      {"1.0", "1"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"100", "100"},
      {"1E2", "100"},
      {"0.1", "0.1"},
      {"3.14159", "3.14159"},
      {"12345678.9", "12345678.9"},
      {"-1.25e-5", "-0.0000125"},
      {"1e-6", "0.000001"},
      {"1e-7", "1e-7"},
      {"0.0000001234", "1.234e-7"},
      {"2.5e-10", "2.5e-10"},
      {"1e20", "100000000000000000000"},
      {"123456789012345678901", "123456789012345680000"},
      {"1e21", "1e+21"},
      {"-1e21", "-1e+21"},
      {"1.5e300", "1.5e+300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      // Integers beyond 2^53 lose precision like any double.
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      {"[1,2.50,-3e0]", "[1,2.5,-3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reencode(c.input), c.want) << c.input;
}

// Too large is an error, while too small is not: 1e-400 is 0 in the table above. The nested row
// shows that a number inside a container fails the whole document.
TEST(GoJsonReencode, NumbersOutOfRangeAreErrors) {
  for (const char* in : {"1e400", "-1e400", "{\"a\":[1e309]}"}) {
    auto v = net::DecodeJSON(in);
    ASSERT_FALSE(v) << in;
    // Only the fixed part of the message is looked for, so the rest of its wording may change
    // without breaking this test.
    EXPECT_NE(v.error().Text().find("cannot unmarshal number"), std::string::npos)
        << v.error().Text();
  }
}

TEST(GoJsonReencode, Strings) {
  const Case cases[] = {
      {R"("plain")", R"("plain")"},
      {R"("<a href=\"x\">&</a>")", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {R"("\u003c\u003E")", R"("\u003c\u003e")"},
      {R"("\/")", R"("/")"},
      {R"("tab\tnl\ncr\r")", R"("tab\tnl\ncr\r")"},
      {R"("\b\f")", R"("\u0008\u000c")"},
      {R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {R"("\u007f")", "\"\x7f\""},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {R"("é\u00e9")", "\"\xc3\xa9\xc3\xa9\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      // Unpaired surrogates and invalid bytes become U+FFFD, written as the
      // character itself.
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\udc00x")", "\"\xef\xbf\xbdx\""},
      {R"("\ud800\u0041")",
       "\"\xef\xbf\xbd"
       "A\""},
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\"\xc3\"", "\"\xef\xbf\xbd\""},
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Reencode(c.input), c.want) << c.input;
}

// Keys are ordered by byte value, not alphabetically: B (0x42), _ (0x5f), a (0x61), z (0x7a), then
// é, whose first byte is 0xc3. Of two equal keys the later value wins, and keys get the same HTML
// escapes as strings.
TEST(GoJsonReencode, ObjectsAndKinds) {
  const Case cases[] = {
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"({"a":"x","B":2,"_":3,"é":4,"z":5})",
       "{\"B\":2,\"_\":3,\"a\":\"x\",\"z\":5,\"\xc3\xa9\":4}"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"<k>":1})", R"({"\u003ck\u003e":1})"},
      {R"( { "n" : { "y" : [ true , false , null ] , "x" : {} } } )",
       R"({"n":{"x":{},"y":[true,false,null]}})"},
      {"[]", "[]"},
      {"null", "null"},
      {"\"s\"", "\"s\""},
      {"true", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reencode(c.input), c.want) << c.input;
}

// Messages are compared whole, so rewording one in the decoder breaks a row here. Input that
// merely stops early, such as "tru" or "1e+", gets the end-of-input message, while a wrong
// character is named together with what was being read.
TEST(GoJsonReencode, SyntaxErrors) {
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"hello", "invalid character 'h' looking for beginning of value"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    auto v = net::DecodeJSON(c.input);
    // This has to stop the test, since the next line reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().Text(), c.want) << c.input;
  }
}

// The limit is inclusive: 10000 levels pass and 10001 fail.
TEST(GoJsonReencode, NestingIsBoundedAt10000Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = net::DecodeJSON(nested(10000));
  ASSERT_TRUE(ok) << ok.error().Text();
  // Each level adds one '[' and one ']', so 10000 levels give 20000 bytes. The call also takes
  // AppendValue's recursion to the greatest depth the decoder lets through.
  EXPECT_EQ(gojson::Marshal(*ok).size(), 20000u);
  auto deep = net::DecodeJSON(nested(10001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "exceeded max depth");
  // A deep body far beyond the bound fails without exhausting the stack.
  EXPECT_FALSE(net::DecodeJSON(std::string(1 << 20, '[')));
}

// Calls Number directly, without the decoder in between, so a failure here points at the
// formatting alone.
TEST(GoJsonNumber, FormsOfEncodedDoubles) {
  EXPECT_EQ(gojson::Number(1e21), "1e+21");
  EXPECT_EQ(gojson::Number(1e-7), "1e-7");
  EXPECT_EQ(gojson::Number(123e-9), "1.23e-7");
  // The nearest double to this literal is 1e21 itself, so it takes the exponent form although the
  // literal is below the limit.
  EXPECT_EQ(gojson::Number(999999999999999999999.0), "1e+21");
  EXPECT_EQ(gojson::Number(0.000001), "0.000001");
  EXPECT_EQ(gojson::Number(-0.0), "-0");
}

}  // namespace
}  // namespace orrery
