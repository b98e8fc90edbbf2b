/*
 * Pins the exact results of the parsing, digest, directory and process helpers behind the hardware
 * readers. Plain string helpers are called on literals, while the UtilsFileTest cases write their
 * input under the fixture's root and read it back by full path. ToolOutput sets what a tool
 * answers, so a test sees which arguments arrived and how a failing exit is reported.
 */
#include "hardware/utils.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "hardware/identity.h"

#include <gtest/gtest.h>

#include "hardware/machine_fixture_test.h"

namespace orrery::hardware {
namespace {

TEST(SHA256SumTest, KnownDigestsAndEmptyInput) {
  EXPECT_EQ(SHA256Sum(""), "");
  EXPECT_EQ(SHA256Sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length makes this one NUL byte; built from the pointer alone the view would end
  // at that byte and be empty.
  EXPECT_EQ(SHA256Sum(std::string_view("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(LinesTest, SplitsAtNewlinesAndStopsAtOverlongLine) {
  EXPECT_EQ(Lines("a\nb\r\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(Lines("a\n"), (std::vector<std::string_view>{"a"}));
  // The limit is pinned from both sides: 65535 bytes pass and the line behind them is still read,
  // while 65536 bytes end the split and lose the "z" behind them too.
  std::string fits(64 * 1024 - 1, 'x');
  std::string too_long(64 * 1024, 'y');
  EXPECT_EQ(Lines(fits + "\nz").size(), 2u);
  EXPECT_EQ(Lines("a\n" + too_long + "\nz"), (std::vector<std::string_view>{"a"}));
}

class UtilsFileTest : public MachineTest {};

TEST_F(UtilsFileTest, ProcGetByKeyTable) {
  const std::string file = root() + "/info";
  struct Case {
    const char* name;
    const char* content;
    std::vector<std::string> keys;
    bool read_all;
    // nullopt means the call has to fail with "not found all keys". The content a:1, b:2, a:3
    // appears twice: without read_all the reading ends at b and a stays 1, with it the last line
    // makes a 3.
    std::optional<std::map<std::string, std::string>> want;
  } cases[] = {
      {"trims key and value", "  a  :  1 \nb:2\n", {"a", "b"}, false, {{{"a", "1"}, {"b", "2"}}}},
      {"splits at the first separator", "a: x: y\n", {"a"}, false, {{{"a", "x: y"}}}},
      {"skips lines without separator", "garbage\na:1\n\n", {"a"}, false, {{{"a", "1"}}}},
      {"stops once every key was seen",
       "a:1\nb:2\na:3\n",
       {"a", "b"},
       false,
       {{{"a", "1"}, {"b", "2"}}}},
      {"read-all keeps the last value",
       "a:1\nb:2\na:3\n",
       {"a", "b"},
       true,
       {{{"a", "3"}, {"b", "2"}}}},
      {"a missing key fails", "a:1\n", {"a", "b"}, true, std::nullopt},
      {"key match is exact", "A:1\n", {"a"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Put("/info", c.content);
    auto got = ProcGetByKey(file, ":", c.keys, c.read_all);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "not found all keys") << c.name;
    }
  }
  EXPECT_FALSE(ProcGetByKey(root() + "/missing", ":", {"a"}, false));
}

TEST_F(UtilsFileTest, UEventSkipsLinesWithoutEquals) {
  // "A=b=c" splits at its first "=" into A and b=c, and "EMPTY=" keeps its key with an empty
  // value.
  Put("/uevent", "DRIVER=e1000e\nno separator here\nPCI_ID=8086:15BB\nEMPTY=\nA=b=c\n");
  auto ev = NewUEvent(root() + "/uevent");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev,
            (UEvent{{"DRIVER", "e1000e"}, {"PCI_ID", "8086:15BB"}, {"EMPTY", ""}, {"A", "b=c"}}));
  EXPECT_FALSE(NewUEvent(root() + "/nothing"));
}

TEST_F(UtilsFileTest, FileAndDirectoryReading) {
  Put("/f", "value\n\n");
  EXPECT_EQ(ReadWholeFile(root() + "/f").value(), "value\n\n");
  EXPECT_EQ(ReadFileContent(root() + "/f").value(), "value");
  EXPECT_FALSE(ReadFileContent(root() + "/none"));
  Put("/d/b", "");
  Put("/d/a", "");
  Dir("/d/C");
  EXPECT_EQ(ListDir(root() + "/d").value(), (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_FALSE(ListDir(root() + "/none"));
}

TEST_F(UtilsFileTest, ToolsRunWithArgumentsUnchangedAndReportFailure) {
  // A shell would end the command at the semicolon and create orrery-pwned. The recorded call must
  // show the whole text as one bracketed argument, and the file must not exist afterwards.
  const std::string hostile = "00:1f.6; touch orrery-pwned $(id)";
  ToolOutput("lspci", hostile, "Vendor:\tX\n");
  auto out = RunProcessOutput({"lspci", "-vmm", "-s", hostile});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "Vendor:\tX\n");
  EXPECT_EQ(Calls("lspci"), "[-vmm][-s][" + hostile + "]\n");
  EXPECT_FALSE(std::filesystem::exists("orrery-pwned"));

  ToolOutput("lspci", "bad", "partial", 3);
  auto failed = RunProcessOutput({"lspci", "bad"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "lspci: exit status 3");
  EXPECT_FALSE(RunProcessOutput({"orrery-no-such-tool-anywhere"}));
}

TEST(ToValidUTF8Test, EveryInvalidByteBecomesOneReplacement) {
  EXPECT_EQ(ToValidUTF8("ok é"), "ok é");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xfe
  // escape.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToValidUTF8("\xC3"), "\xEF\xBF\xBD");  // truncated sequence
  EXPECT_EQ(ToValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace orrery::hardware
