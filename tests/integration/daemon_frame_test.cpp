// The session daemon as a process before it reaches the helper: command
// line and the settings file, against private buses and a scratch root.
// What needs a running daemon (lock, signals) is in the end-to-end suite.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "private_bus.h"
#include "test_util.h"

namespace orrery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DaemonFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = test::PrivateBus::Start(test::PrivateBus::Kind::kSession);
    system_ = test::PrivateBus::Start(test::PrivateBus::Kind::kSystem);
    root_.Write("usr/share/orrery-orreryid-daemon/settings/settings.ini",
                test::ReadFile(std::string(ORRERY_SOURCE_DIR) + "/data/settings.ini") +
                    "\n[terncloud]\nLogLevel = debug\n");
    fs::create_directories(root_.path() + "/tmp");
    fs::create_directories(root_.path() + "/home");
  }

  std::unique_ptr<test::Process> Start(std::vector<std::string> args = {}) {
    test::Process::Options o;
    o.argv = {std::string(ORRERY_BINARY_DIR) + "/src/daemon/orrery-orreryid-daemon"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"ORRERY_TEST_ROOT", root_.path()},
             {"TMPDIR", root_.path() + "/tmp"},
             {"HOME", root_.path() + "/home"},
             {"DBUS_SESSION_BUS_ADDRESS", session_->Address()},
             {"DBUS_SYSTEM_BUS_ADDRESS",
              system_ ? system_->Address() : "unix:path=" + root_.path() + "/no-system-bus"},
             {"ASAN_OPTIONS", "detect_leaks=0"}};
    return std::make_unique<test::Process>(std::move(o));
  }

  std::string LogFile() const {
    return root_.path() + "/var/log/orrery-orreryid-daemon/daemon-orrery-orreryid-daemon_6.0.log";
  }

  test::TempDir root_;
  std::unique_ptr<test::PrivateBus> session_;
  std::unique_ptr<test::PrivateBus> system_;
};

TEST_F(DaemonFrame, CommandLine) {
  auto help = Start({"-h"});
  EXPECT_EQ(help->Wait(20s), 0);
  EXPECT_NE(help->Output().find("the timer interval"), std::string::npos);
  auto bad = Start({"-d", "soon"});
  EXPECT_EQ(bad->Wait(20s), 2);
  EXPECT_NE(bad->Output().find("the timer interval"), std::string::npos);
  auto unknown = Start({"-q"});
  EXPECT_EQ(unknown->Wait(20s), 2);
}

TEST_F(DaemonFrame, UnreadableSettingsEndStartUpFirst) {
  fs::remove_all(root_.path() + "/usr/share/orrery-orreryid-daemon");
  auto p = Start();
  auto status = p->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(p->Output().find("os info fetch error:["), std::string::npos) << p->Output();
  EXPECT_FALSE(fs::exists(LogFile()));
}

// Without a system bus the helper client cannot start: start-up logs
// "failed to init helper:", releases the lock and ends with status 0 before
// exporting anything.
TEST_F(DaemonFrame, NoSystemBusEndsStartUpWithStatus0) {
  system_.reset();
  auto p = Start();
  ASSERT_EQ(p->Wait(30s), 0) << p->Output();
  EXPECT_NE(p->Output().find("failed to init helper:"), std::string::npos) << p->Output();
  EXPECT_NE(test::ReadFile(LogFile()).find("failed to init helper:"), std::string::npos);
  EXPECT_EQ(p->Output().find("failed to get hardware info:"), std::string::npos);
  const std::string lock =
      root_.path() + "/tmp/orrery-orreryid-daemon-" + std::to_string(::getuid()) + ".lock";
  EXPECT_FALSE(fs::exists(lock)) << "the lock is released";
}

// A user other than root logs below the home directory of its passwd entry,
// never in the system log directory.
TEST_F(DaemonFrame, NonRootUserLogsBelowItsHome) {
  // The scratch root and the settings file must be readable by that user.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  test::Process::Options o;
  o.argv = {std::string(ORRERY_BINARY_DIR) + "/src/daemon/orrery-orreryid-daemon", "-h"};
  o.env = {{"ORRERY_TEST_ROOT", root_.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  o.uid = pw->pw_uid;
  o.gid = pw->pw_gid;
  test::Process p(o);
  ASSERT_EQ(p.Wait(20s), 0) << p.Output();
  const std::string expected = std::string(pw->pw_dir) +
                               "/.cache/orrery/orrery-orreryid-daemon/"
                               "daemon-orrery-orreryid-daemon_6.0.log";
  EXPECT_NE(p.Output().find("logFileName=" + expected + ","), std::string::npos) << p.Output();
  EXPECT_FALSE(fs::exists(root_.path() + "/var/log/orrery-orreryid-daemon"));
}

}  // namespace
}  // namespace orrery
