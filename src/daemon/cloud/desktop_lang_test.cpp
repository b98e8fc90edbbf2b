/*
 * Runs the three functions on small desktop files in a temporary directory and on a table of UTF-8
 * strings. Lang's cache lives as long as the test process and its key contains the file path, so
 * what one test caches is tied to its own file.
 */
#include "cloud/desktop_lang.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace orrery::cloud {
namespace {

TEST(DecodeDeskTop, KeepsTranslatedNameLinesOnly) {
  test::TempDir tmp;
  auto file = tmp.Write("app.desktop",
                        "[Desktop Entry]\n"
                        "Name=Notes\n"
                        "  Name[de]=Notizen  \n"
                        "GenericName[de]=Editor\n"
                        "Name[fr]=a=b\n"
                        "Comment[de]=Kommentar\n"
                        "[Desktop Action new]\n"
                        "Name[de]=Neue Notiz\n"
                        "Name[it]=Note");  // no line end: not read
  auto values = DecodeDeskTop(file);
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"Name[de]", "Neue Notiz"},
                                                        {"GenericName[de]", "Editor"}}));
  EXPECT_TRUE(DecodeDeskTop(tmp.path() + "/missing.desktop").empty());
}

TEST(Lang, PrefersGenericNameAndCachesFoundNames) {
  test::TempDir tmp;
  auto file = tmp.Write("notes.desktop",
                        "[Desktop Entry]\nName[zh_CN]=笔记\nName[de]=Notizen\n"
                        "GenericName[de]=Texteditor\n");
  EXPECT_EQ(Lang(file, "zh_CN"), "笔记");
  // Both keys exist for de; GenericName wins although it comes later in the file, because Lang
  // searches for it first.
  EXPECT_EQ(Lang(file, "de"), "Texteditor");
  EXPECT_EQ(Lang(file, "fr"), "");

  // Found names come from the cache; missing ones are looked up again.
  tmp.Write("notes.desktop", "[Desktop Entry]\nName[zh_CN]=新\nName[fr]=Notes FR\n");
  EXPECT_EQ(Lang(file, "zh_CN"), "笔记");
  EXPECT_EQ(Lang(file, "fr"), "Notes FR");
}

TEST(UpperFirst, MapsTheFirstCharacterOnly) {
  // The rows near the end come back unchanged: a byte that cannot start a character, a lead byte
  // without its second byte, and a letter with no single-character capital in this mapping. The
  // \xff literals are split because the hex escape would otherwise take in the letters abc.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"notes", "Notes"},
      {"Notes", "Notes"},
      {"émile", "Émile"},
      {"ωmega", "Ωmega"},
      {"жук", "Жук"},
      {"笔记", "笔记"},
      {"", ""},
      {"1abc", "1abc"},
      {"\xff"
       "abc",
       "\xff"
       "abc"},
      {"\xc3", "\xc3"},
      {"ßa", "ßa"},
  };
  for (const auto& c : cases) EXPECT_EQ(UpperFirst(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orrery::cloud
