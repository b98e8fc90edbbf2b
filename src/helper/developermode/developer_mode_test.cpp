/*
 * Exercises the developer-mode state against a temporary directory that stands in for the file
 * system root. Most tests write the state, device and certificate files directly and then ask the
 * public functions for their verdict; the last one goes through the save functions and inspects
 * the files and their attributes. The fixture clears the immutable attribute before the directory
 * is removed.
 */
#include "developermode/developer_mode.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "signinfo_encode.h"
#include "test_util.h"
#include "unlock_sign.h"

namespace orrery::helper::developermode {
namespace {

namespace fs = std::filesystem;

// Returns -1 when the file cannot be opened or its flags cannot be queried.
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
  // The sign test must come first: -1 has all bits set and would otherwise read as immutable.
  return f >= 0 && (f & FS_IMMUTABLE_FL);
}

// Does nothing for a missing file, which the fixture's destructor relies on. The current flags are
// read first so that only the immutable bit changes.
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
    // A destructor's body runs before its members are destroyed, so the attribute is gone by the
    // time root_ cleans up; an immutable file could not be deleted.
    for (const char* f : {"enabled", "signature"}) SetImmutable(Path(f), false);
  }
  std::string Path(const std::string& name) const {
    return root_.path() + "/var/lib/orrery/developer-mode/" + name;
  }
  // Uses a default Hardware, so callers that store no signature see just the enabled file and the
  // device.
  bool Enabled() const { return NewDeveloperModeInfo(hardware::Hardware{}).IsEnabled(); }

  // Must be declared before env_, whose initialiser reads its path.
  test::TempDir root_;
  test::ScopedEnv env_{"ORRERY_TEST_ROOT", root_.path()};
};

TEST_F(DeveloperModeTest, TheEnabledFileAndTheVerificationDevice) {
  struct Case {
    std::optional<std::string> enabled;  // nullopt: no file
    bool device;
    bool want;
  };
  // With the device present only the exact content "1" switches the mode on; without it even "0"
  // gives true.
  const Case cases[] = {
      {std::nullopt, true, false}, {"1", true, true},   {"1\n", true, false},
      {"0", true, false},          {"11", true, false}, {"", true, false},
      {std::nullopt, false, true}, {"0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabled.value_or("<none>") + (c.device ? " with device" : " without device"));
    fs::remove(Path("enabled"));
    // Written directly instead of through SaveEnabledConf, so the file is not immutable and the
    // next turn can remove it.
    if (c.enabled) root_.Write("var/lib/orrery/developer-mode/enabled", *c.enabled);
    fs::remove(root_.path() + "/dev/elf_verifier");
    if (c.device) root_.Write("dev/elf_verifier", "");
    EXPECT_EQ(Enabled(), c.want);
    // A missing file compares as nullopt == "1", which is false, as the function must report.
    EXPECT_EQ(ReadEnabledConf().first, c.enabled == "1");
  }
}

TEST_F(DeveloperModeTest, OnlyAMissingDeviceCountsAsNoDevice) {
  // /dev is a file: the status query fails with "not a directory".
  root_.Write("dev", "");
  EXPECT_FALSE(Enabled());
  fs::remove(root_.path() + "/dev");
  EXPECT_TRUE(Enabled());
}

TEST_F(DeveloperModeTest, TrustedCertificatesByNameInNameOrder) {
  const std::string dir = "usr/share/ca-certificates/orrery/certs/";
  EXPECT_FALSE(loadOrreryCertificates());  // no directory
  const std::string ca = devcloud::DevModeFixture("ca.crt");
  const std::string noca = devcloud::DevModeFixture("noca.crt");
  root_.Write(dir + "b.crt", ca);
  root_.Write(dir + "a-bundlecrt", noca);  // ends in "crt" without a dot
  // This holds a valid certificate, so only its name can keep it out.
  root_.Write(dir + "c.pem", ca);
  root_.Write(dir + "d.crt", "no PEM block here");
  // Text before the PEM block must not stop the decoding.
  root_.Write(dir + "e.crt", "junk\n" + noca);
  fs::create_directories(root_.path() + "/" + dir + "f.crt");
  auto certs = loadOrreryCertificates();
  ASSERT_TRUE(certs) << certs.error().Text();
  const auto der = [](const std::string& pem) { return devcloud::signinfo::PemToDer(pem); };
  // The three results come from a-bundlecrt, b.crt and e.crt, in that order.
  EXPECT_EQ(*certs, (std::vector<std::string>{der(noca), der(ca), der(noca)}));
}

TEST_F(DeveloperModeTest, AStoredAuthorisationForThisMachineSwitchesItOn) {
  // With the device present, a true result below can only come from the stored signature.
  root_.Write("dev/elf_verifier", "");
  root_.Write("usr/share/ca-certificates/orrery/certs/orrery.crt",
              devcloud::DevModeFixture("ca.crt"));
  hardware::Hardware hw;
  hw.ID = std::string(64, 'a');
  root_.Write("var/lib/orrery/developer-mode/signature", devcloud::UnlockAuthorisation(hw.ID));
  EXPECT_TRUE(VerifySignatureConf(hw.ID).first);
  EXPECT_TRUE(NewDeveloperModeInfo(hw).IsEnabled());
  // The file stays the same and only the identifier changes, so the signature no longer covers the
  // doubled id.
  hw.ID = std::string(64, 'b');
  EXPECT_FALSE(NewDeveloperModeInfo(hw).IsEnabled());
  EXPECT_FALSE(VerifySignature("", hw.ID));
}

TEST_F(DeveloperModeTest, AStoredAuthorisationIsNotTakenOnTrust) {
  root_.Write("dev/elf_verifier", "");
  root_.Write("var/lib/orrery/developer-mode/signature", "forged bytes");
  hardware::Hardware hw;
  hw.ID = std::string(64, 'a');
  EXPECT_FALSE(VerifySignatureConf(hw.ID).first);
  // Rejected content is still handed back to the caller.
  EXPECT_EQ(VerifySignatureConf(hw.ID).second, "forged bytes");
  EXPECT_FALSE(NewDeveloperModeInfo(hw).IsEnabled());
}

// Setting the immutable attribute takes the matching privilege, normally root, and a file system
// that supports it.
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
  // The length is given because the data starts with a zero byte: two control bytes and six
  // letters make 8. Without it the string would end up empty.
  ASSERT_TRUE(SaveSignatureConf(std::string("\x00\x01signed", 8)));
  EXPECT_EQ(test::ReadFile(Path("signature")), std::string("\x00\x01signed", 8));
  EXPECT_TRUE(Immutable(Path("signature")));
  ASSERT_TRUE(SaveEnabledConf());
  EXPECT_EQ(test::ReadFile(Path("enabled")), "1");
  EXPECT_TRUE(Immutable(Path("enabled")));
  EXPECT_TRUE(ReadEnabledConf().first);

  // A save that cannot replace the file says so.
  SetImmutable(Path("enabled"), false);
  fs::remove(Path("enabled"));
  // A file cannot be renamed over a directory, so the save has to fail.
  fs::create_directories(Path("enabled") + "/x");
  EXPECT_FALSE(SaveEnabledConf());
}

}  // namespace
}  // namespace orrery::helper::developermode
