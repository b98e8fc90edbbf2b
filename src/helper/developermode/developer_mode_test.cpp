#include "developermode/developer_mode.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_util.h"

namespace orrery::helper::developermode {
namespace {

namespace fs = std::filesystem;

int Flags(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  ::close(fd);
  return flags;
}

bool Immutable(const std::string& path) {
  int f = Flags(path);
  return f >= 0 && (f & FS_IMMUTABLE_FL);
}

void SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

class DeveloperModeTest : public ::testing::Test {
 protected:
  ~DeveloperModeTest() override {
    for (const char* f : {"enabled", "signature"}) SetImmutable(Path(f), false);
  }
  std::string Path(const std::string& name) const {
    return root_.path() + "/var/lib/orrery/developer-mode/" + name;
  }
  bool Enabled() const { return NewDeveloperModeInfo(hardware::Hardware{}).IsEnabled(); }

  test::TempDir root_;
  test::ScopedEnv env_{"ORRERY_TEST_ROOT", root_.path()};
};

TEST_F(DeveloperModeTest, TheEnabledFileAndTheVerificationDevice) {
  struct Case {
    std::optional<std::string> enabled;  // nullopt: no file
    bool device;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true, false}, {"1", true, true},   {"1\n", true, false},
      {"0", true, false},          {"11", true, false}, {"", true, false},
      {std::nullopt, false, true}, {"0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled.value_or("<none>") + (c.device ? " with device" : " without device"));
    fs::remove(Path("enabled"));
    if (c.enabled) root_.Write("var/lib/orrery/developer-mode/enabled", *c.enabled);
    fs::remove(root_.path() + "/dev/elf_verifier");
    if (c.device) root_.Write("dev/elf_verifier", "");
    EXPECT_EQ(Enabled(), c.want);
    EXPECT_EQ(ReadEnabledConf().first, c.enabled == "1");
  }
}

TEST_F(DeveloperModeTest, AStoredAuthorisationIsNotTakenOnTrust) {
  root_.Write("dev/elf_verifier", "");
  root_.Write("var/lib/orrery/developer-mode/signature", "forged bytes");
  hardware::Hardware hw;
  hw.ID = std::string(64, 'a');
  EXPECT_FALSE(VerifySignatureConf(hw.ID).first);
  EXPECT_EQ(VerifySignatureConf(hw.ID).second, "forged bytes");
  EXPECT_FALSE(NewDeveloperModeInfo(hw).IsEnabled());
}

TEST_F(DeveloperModeTest, StateFilesAreCreatedAndRewrittenImmutable) {
  InitSignatureConf();
  ASSERT_TRUE(fs::exists(Path("signature")));
  EXPECT_EQ(test::ReadFile(Path("signature")), "");
  EXPECT_EQ(fs::status(Path("signature")).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(
      fs::status(root_.path() + "/var/lib/orrery/developer-mode").permissions() & fs::perms::all,
      fs::perms(0755));
  EXPECT_TRUE(Immutable(Path("signature")));

  // An existing file is left as it is.
  SetImmutable(Path("signature"), false);
  root_.Write("var/lib/orrery/developer-mode/signature", "kept");
  InitSignatureConf();
  EXPECT_EQ(test::ReadFile(Path("signature")), "kept");

  // Saving lifts the attribute for the write and sets it again.
  SetImmutable(Path("signature"), true);
  SaveSignatureConf(std::string("\x00\x01signed", 8));
  EXPECT_EQ(test::ReadFile(Path("signature")), std::string("\x00\x01signed", 8));
  EXPECT_TRUE(Immutable(Path("signature")));
  SaveEnabledConf();
  EXPECT_EQ(test::ReadFile(Path("enabled")), "1");
  EXPECT_TRUE(Immutable(Path("enabled")));
  EXPECT_TRUE(ReadEnabledConf().first);
}

}  // namespace
}  // namespace orrery::helper::developermode
