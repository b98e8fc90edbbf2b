/*
 * Checks release-file parsing on plain strings and the combined reader on files in the fixture
 * tree. The parser tests need no machine, so they use no fixture; the others put files under the
 * redirected /etc before each call. Results are compared exactly, including trailing spaces and
 * newlines.
 */
#include "hardware/os_release.h"

#include <gtest/gtest.h>

#include "hardware/machine_fixture_test.h"

namespace orrery::hardware {
namespace {

// Each row goes through both ParseRelease and OSName, so a key that was dropped or stored under
// another name shows up as a gap. "Version = 20" is stored under "Version " with its space, the
// lookup of "Version" misses, and the result is "Orrery ".
TEST(ParseReleaseTest, OSNameTable) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  } cases[] = {
      {"desktop type", "[Release]\nVersion=20\nType=Desktop\n", "Orrery 20"},
      {"no type", "[Release]\nVersion=20\n", "Orrery 20"},
      {"other type", "[Release]\nVersion=20\nType=Professional\n", "Orrery Professional 20"},
      {"spaces around = keep the key's space", "[Release]\nVersion = 20\n", "Orrery "},
      {"value kept as it stands", "[Release]\nVersion=20 (beta)=x\n", "Orrery 20 (beta)=x"},
      {"line trimmed, comments and blank lines skipped",
       "# c\n\n  [Release]  \n\t# Version=1\n  Version=21  \r\n", "Orrery 21"},
      {"keys before the first section ignored", "Version=1\n[Release]\nType=Server\n",
       "Orrery Server "},
      {"extra brackets removed", "[[Release]]\nVersion=22\n", "Orrery 22"},
      {"spaces inside brackets are part of the name", "[ Release ]\nVersion=22\n", "Orrery "},
      {"lines without = ignored", "[Release]\nVersion\nVersion=23\n", "Orrery 23"},
      {"later section replaces earlier", "[Release]\nVersion=1\nType=A\n[Release]\nVersion=2\n",
       "Orrery 2"},
      {"empty later section replaces too", "[Release]\nVersion=1\n[Release]\n[Other]\nx=y\n",
       "Orrery "},
      {"last section kept only with keys", "[Release]\nVersion=1\n[Release]\n", "Orrery 1"},
      {"no section", "", "Orrery "},
  };
  for (const auto& c : cases) EXPECT_EQ(OSName(ParseRelease(c.file)), c.want) << c.name;
}

TEST(ParseReleaseTest, SectionsAsStored) {
  auto s = ParseRelease("[A]\n[B]\nk=v\n[C]\n");
  // A is stored without keys because the header of B closes it; C has no following header and no
  // keys, so it is left out.
  EXPECT_EQ(s, (ReleaseSections{{"A", {}}, {"B", {{"k", "v"}}}}));
}

class OsAndHostnameTest : public MachineTest {};

TEST_F(OsAndHostnameTest, HostnameTable) {
  Put("/etc/orrery-version", "[Release]\nVersion=20\nType=Professional\n");
  struct Case {
    std::optional<std::string> file;
    const char* want;
  } cases[] = {
      {"orrery-pc\n", "orrery-pc"},
      {"orrery-pc", "orrery-pc"},
      {"orrery-pc\n\n", "orrery-pc\n"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The row without a file needs the previous host name gone, or it would read that one instead.
    Remove("/etc/hostname");
    if (c.file) Put("/etc/hostname", *c.file);
    auto [os, host] = GetOsAndHostname();
    EXPECT_EQ(os, "Orrery Professional 20");
    // Only one newline is dropped, so "orrery-pc\n\n" still ends in one.
    EXPECT_EQ(host, c.want) << (c.file ? *c.file : "<missing>");
  }
}

// The release file is not created in this test's own tree, so its read fails, yet the host name
// must still arrive.
TEST_F(OsAndHostnameTest, UnreadableReleaseFileGivesEmptyOS) {
  Put("/etc/hostname", "h\n");
  auto [os, host] = GetOsAndHostname();
  EXPECT_EQ(os, "");
  EXPECT_EQ(host, "h");
}

}  // namespace
}  // namespace orrery::hardware
