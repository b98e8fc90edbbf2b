// The parts of the versioned store that need no server: path cleaning and
// object names, turning listed names back into keys and versions, content
// sniffing, deadlines.
#include <gtest/gtest.h>

#include <thread>

#include "sync/storage/backend.h"
#include "sync/storage/blob.h"
#include "sync/storage/storage.h"

namespace orrery::storage {
namespace {

// Each pair is an input and the path CleanPath must give for it. A ".." with nothing left to
// remove stays in a relative path ("a/../../b" gives "../b") but is dropped at the root ("/../a"
// gives "/a"). A path that cancels itself out, like the empty one, becomes ".".
TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"a/b", "a/b"},  {"a//b///c", "a/b/c"}, {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"}, {"a/b/", "a/b"}, {"../a", "../a"},      {"a/../../b", "../b"},
      {"/../a", "/a"},     {"/", "/"},      {"./", "."},           {"a/..", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// The version is appended after a "." only when there is one, and prefix and key are cleaned as
// they are joined: "sync/./1001" with "a/../dock" gives "sync/1001/dock". When all three are empty
// the result is empty too, not the "." that CleanPath gives for an empty path.
TEST(ToPathTest, Table) {
  struct Case {
    const char* prefix;
    const char* key;
    const char* version;
    const char* want;
  };
  const Case cases[] = {
      {"P", "background/files/greeter", "16990000001234",
       "P/background/files/greeter.16990000001234"},
      {"P", "dock", "", "P/dock"},
      {"", "dock", "16990000001234", "dock.16990000001234"},
      {"", "dock", "", "dock"},
      {"sync/1001/", "//dock", "", "sync/1001/dock"},
      {"sync/./1001", "a/../dock", "", "sync/1001/dock"},
      {"P", "", "", "P"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // Both pointers are null, so ToPath has to work from the prefix and its arguments alone.
    Storage s(nullptr, c.prefix, nullptr);
    EXPECT_EQ(s.ToPath(c.key, c.version), c.want) << c.prefix << " + " << c.key;
  }
}

TEST(ListParseTest, KeysAndVersionsFromNames) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* key;
    const char* version;
  };
  const Case cases[] = {
      {"P", "P/index.16990000001234", "index", "16990000001234"},
      {"P", "P/dock", "dock", ""},
      // the only "." comes before the last "/"
      {"P", "P/a.b/dock", "a.b/dock", ""},
      // an extension that is not 14 characters after the "."
      {"P", "P/dock.abcd", "dock.abcd", ""},
      {"P", "P/dock.1699000000123", "dock.1699000000123", ""},
      {"P", "P/dock.169900000012345", "dock.169900000012345", ""},
      {"P", "P/background/files/greeter.16990000001234", "background/files/greeter",
       "16990000001234"},
      {"", "dock.16990000001234", "dock", "16990000001234"},
      // a name outside the prefix stays whole
      {"P", "Q/dock", "Q/dock", ""},
  };
  for (const auto& c : cases) {
    // The size has no bearing on the split; 7 only has to come through unchanged.
    auto o = ListIterator::Parse(c.prefix, c.name, 7);
    EXPECT_EQ(o.Key, c.key) << c.name;
    EXPECT_EQ(o.Version, c.version) << c.name;
    EXPECT_EQ(o.Size, 7);
  }
}

// A tag counts only when its name ends: "<html>" is HTML, "<htmlx" is plain text. A NUL makes
// "abc" binary, yet the same byte at index 512 in the last check goes unseen.
TEST(SniffTest, Table) {
  // The length is spelled out because the literal holds NUL bytes, where a string made from a bare
  // pointer would end.
  const std::string png("\x89PNG\x0d\x0a\x1a\x0a\x00\x00\x00\x0dIHDR", 16);
  // The literal is split after \x18 because the "f" of "ftyp" is a hex digit and would be read as
  // part of the escape. The leading four bytes give the box size, 0x18 = 24, which is the whole
  // string.
  const std::string mp4(
      "\x00\x00\x00\x18"
      "ftypmp42\x00\x00\x00\x00mp42isom",
      24);
  const std::pair<std::string, const char*> cases[] = {
      {R"({"dock":{"position":1}})", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {png, "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"BM....", "image/bmp"},
      {mp4, "video/mp4"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {std::string("abc\x00", 4), "application/octet-stream"},
      {"\xef\xbb\xbftext", "text/plain; charset=utf-8"},
      {"\xfe\xff\x00t", "text/plain; charset=utf-16be"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(blob::SniffContentType(data), want) << data;
  // Only the first 512 bytes count.
  EXPECT_EQ(blob::SniffContentType(std::string(512, 'a') + std::string(1, '\0')),
            "text/plain; charset=utf-8");
}

// The first three bodies are broken JSON; the last is valid but an array, so the refusal of a
// non-object is covered as well as the parser's own message.
TEST(AnswerTest, DecodingErrorsNeverQuoteTheAnswer) {
  for (const char* body : {R"({"secret_access_key":"TOPSECRET)", R"({"session_token":TOPSECRET})",
                           "TOPSECRET", R"(["TOPSECRET"])"}) {
    auto j = ParseAnswerObject(body);
    ASSERT_FALSE(j) << body;
    EXPECT_EQ(j.error().Text().find("TOPSECRET"), std::string::npos) << j.error().Text();
  }
  EXPECT_TRUE(ParseAnswerObject(R"({"a":1})"));
}

TEST(ContextTest, RequestLimitIsTheRestOfTheDeadlineAtMostTheCap) {
  const auto cap = std::chrono::milliseconds(1000);
  EXPECT_EQ(*Context::Background().RequestLimit(cap), cap);
  EXPECT_EQ(*Context::WithTimeout(std::chrono::hours(1)).RequestLimit(cap), cap);
  auto left = Context::WithTimeout(std::chrono::milliseconds(300)).RequestLimit(cap);
  ASSERT_TRUE(left);
  // Only an upper bound can be checked, since time passes between making the context and asking
  // for its limit.
  EXPECT_LE(left->count(), 300);
  const auto done = Context::WithTimeout(std::chrono::milliseconds(1));
  // The sleep lasts at least 5 ms, so the 1 ms deadline has passed by the next call, which must
  // then give an error and not a limit of zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto r = done.RequestLimit(cap);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(done.Expired());
}

}  // namespace
}  // namespace orrery::storage
