// The session daemon as a process before it reaches the helper: command
// line and the settings file, against private buses and a scratch root.
// What needs a running daemon (lock, signals) is in the end-to-end suite.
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
             {"DBUS_SYSTEM_BUS_ADDRESS", system_->Address()},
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

}  // namespace
}  // namespace orrery
