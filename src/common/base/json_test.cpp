#include "base/json.h"

#include <gtest/gtest.h>

#include "base/mask.h"

namespace orrery::json {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(OutsideJson, EveryLibraryErrorIsAnErrorValue) {
  struct Case {
    std::string text;
    std::string error;  // "" = parses
  };
  const Case cases[] = {
      {R"({"uid":"1","n":[1,2.5,null]})", ""},
      {" null ", ""},
      {R"({"uid":1e999})", "JSON number out of range"},
      {R"([-1e400])", "JSON number out of range"},
      {R"({"uid":1e-999})", ""},  // underflow is 0, not an error
      {R"({"uid":)", "invalid JSON at offset 8"},
      {"", "invalid JSON at offset 1"},
      {"{} x", "invalid JSON at offset 4"},
      {"\"bad \xff byte\"", "invalid JSON at offset 6"},
      {Nested(kMaxDepth), ""},
      {Nested(kMaxDepth + 1), kTooDeep},
      {"{\"a\":" + Nested(kMaxDepth) + "}", kTooDeep},
      // Far past the limit, and cut short: refused at the limit, not read on.
      {std::string(120 * 1024, '['), kTooDeep},
      {std::string(1 << 20, '{'), "invalid JSON at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto plain = Parse(c.text);
    auto ordered = ParseOrdered(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(plain) << plain.error().Text();
      EXPECT_TRUE(ordered) << ordered.error().Text();
    } else {
      ASSERT_FALSE(plain);
      ASSERT_FALSE(ordered);
      EXPECT_EQ(plain.error().Text(), c.error);
      EXPECT_EQ(ordered.error().Text(), c.error);
    }
  }
}

TEST(OutsideJson, OrderedKeepsMemberOrder) {
  auto doc = ParseOrdered(R"({"z":1,"a":2})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->begin().key(), "z");
}

// The log masker walks a parsed body once per level: a body nested past the
// limit is masked as text instead, and neither form ends the process.
TEST(OutsideJson, MaskerSurvivesDeepBodies) {
  // About 120 KB of brackets, well-formed: once a recursion 60000 levels deep.
  const std::string deep =
      std::string(60 * 1024, '[') + R"({"token":"t-1"})" + std::string(60 * 1024, ']');
  auto masked = MaskBody(deep);
  EXPECT_EQ(masked.find("t-1"), std::string::npos);
  EXPECT_NE(masked.find(R"("token":"******")"), std::string::npos);

  const std::string at_limit =
      std::string(kMaxDepth - 1, '[') + R"({"token":"t-2"})" + std::string(kMaxDepth - 1, ']');
  masked = MaskBody(at_limit);
  EXPECT_EQ(masked.find("t-2"), std::string::npos);
  EXPECT_NE(masked.find(R"("token":"******")"), std::string::npos);
}

// The sign-in's user record is logged through the masker: the account's
// phone number and e-mail address never reach the log, its nickname may.
TEST(OutsideJson, MaskerHidesPhoneAndMail) {
  const auto masked = MaskBody(
      R"({"Nickname":"nick","Phone":"13800138000","Mobile":"13900139000","Email":"a@b.example",)"
      R"("WechatNickname":"w","user":{"email":"c@d.example"}})");
  for (const char* hidden : {"13800138000", "13900139000", "a@b.example", "c@d.example"})
    EXPECT_EQ(masked.find(hidden), std::string::npos) << hidden << " in " << masked;
  EXPECT_NE(masked.find("nick"), std::string::npos) << masked;
}

}  // namespace
}  // namespace orrery::json
