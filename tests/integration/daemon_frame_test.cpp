// The session daemon as a process: single-instance lock, signals, command
// line and the settings file, against private buses and a scratch root.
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

TEST_F(DaemonFrame, SecondInstanceQuitsWhileTheFirstRuns) {
  auto first = Start();
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(root_.path() + "/tmp/orrery-orreryid-daemon-" +
                                                     std::to_string(::getuid()) + ".lock"); },
                              10s));
  ASSERT_TRUE(first->WaitForOutput("=================logFileName=", 10s));
  std::this_thread::sleep_for(200ms);
  auto second = Start();
  EXPECT_EQ(second->Wait(20s), 1);
  EXPECT_NE(second->Output().find("quit with another process running"), std::string::npos)
      << second->Output();
  EXPECT_TRUE(first->Running());
}

TEST_F(DaemonFrame, StaleLockFileFromAKilledInstanceDoesNotStopANewOne) {
  auto first = Start();
  ASSERT_TRUE(first->WaitForOutput("=================logFileName=", 10s));
  std::this_thread::sleep_for(200ms);
  first->Signal(SIGKILL);
  first->Wait(10s);
  auto second = Start();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(second->Running()) << second->Output();
}

TEST_F(DaemonFrame, SignalsEndTheProcess) {
  struct Case {
    int sig;
    int status;
    bool end_line;
  } cases[] = {{SIGINT, 0, true}, {SIGUSR1, 0, true}, {SIGQUIT, 0, true}, {SIGTERM, 128 + SIGTERM, false}};
  for (const auto& c : cases) {
    fs::remove(LogFile());
    auto p = Start();
    ASSERT_TRUE(p->WaitForOutput("=================logFileName=", 10s));
    std::this_thread::sleep_for(300ms);
    p->Signal(c.sig);
    EXPECT_EQ(p->Wait(20s), c.status) << strsignal(c.sig);
    auto log = test::ReadFile(LogFile());
    EXPECT_EQ(log.find("\tDEBUG\t") != std::string::npos && log.find("end=================") != std::string::npos,
              c.end_line)
        << strsignal(c.sig) << "\n" << log;
  }
}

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
