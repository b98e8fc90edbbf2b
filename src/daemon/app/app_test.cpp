/*
 * Tests the daemon's command-line parser, its per-user instance lock and the early endings of
 * start-up. The tests that take the lock point TMPDIR at a temporary directory to keep away from a
 * running daemon's file, and the start-up test runs Main in a child process for each case, since
 * Main ends its process.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/daemon_main.h"
#include "app/flags.h"
#include "app/lock.h"
#include "test_util.h"

namespace orrery::daemon {
namespace {

// An empty interval marks a case that must yield no flags, and status is compared only then. The
// "-d -5" row shows that a value may start with a dash, and "1.5" that digits followed by other
// text are refused.
TEST(Flags, Table) {
  struct Case {
    std::vector<const char*> args;
    std::optional<std::int64_t> interval;  // nullopt: usage and exit
    int status;
  } cases[] = {
      {{}, 0, 0},
      {{"-d", "60"}, 60, 0},
      {{"-d=0"}, 0, 0},
      {{"--d", "15"}, 15, 0},
      {{"-d", "-5"}, -5, 0},
      {{"-h"}, std::nullopt, 0},
      {{"-help"}, std::nullopt, 0},
      {{"-d", "ten"}, std::nullopt, 2},
      {{"-d", "1.5"}, std::nullopt, 2},
      {{"-d"}, std::nullopt, 2},
      {{"-x"}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"/usr/bin/orrery-orreryid-daemon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = ParseFlags(static_cast<int>(argv.size()), argv.data());
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    if (c.interval) {
      ASSERT_TRUE(r.flags.has_value()) << label;
      EXPECT_EQ(r.flags->interval, *c.interval) << label;
    } else {
      EXPECT_FALSE(r.flags.has_value()) << label;
      EXPECT_EQ(r.exit_status, c.status) << label;
      EXPECT_NE(r.message.find("the timer interval"), std::string::npos) << label;
      EXPECT_NE(r.message.find("orrery-orreryid-daemon"), std::string::npos) << label;
    }
  }
}

TEST(InstanceLock, SecondHolderIsRefusedAndReleaseRemovesTheFile) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path());
  InstanceLock first("orrery-test-lock");
  ASSERT_TRUE(first.Lock().has_value());
  EXPECT_EQ(first.Path(), tmp.path() + "/orrery-test-lock.lock");
  // Record locks are per process: try from a child.
  pid_t child = ::fork();
  // The child leaves through _exit so that it neither returns into the test runner nor runs the
  // destructors of the parent's objects; its status, 0 for the expected refusal, carries the
  // verdict to the parent.
  if (child == 0) {
    InstanceLock second("orrery-test-lock");
    auto r = second.Lock();
    ::_exit(!r && r.error().Text() == kAlreadyRunning ? 0 : 1);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_TRUE(first.Release().has_value());
  EXPECT_NE(::access(first.Path().c_str(), F_OK), 0);
}

TEST(InstanceLock, StaleFileDoesNotBlock) {
  test::TempDir tmp;
  test::ScopedEnv env("TMPDIR", tmp.path());
  // The file exists but no process holds a record lock on it, which is what a killed instance
  // leaves behind.
  tmp.Write("orrery-test-lock.lock", "");
  InstanceLock lock("orrery-test-lock");
  EXPECT_TRUE(lock.Lock().has_value());
}

TEST(InstanceLock, NameCarriesTheRealUserId) {
  EXPECT_EQ(LockName(), "orrery-orreryid-daemon-" + std::to_string(::getuid()));
  // An empty TMPDIR counts as unset, so the path falls back to /tmp.
  test::ScopedEnv env("TMPDIR", "");
  EXPECT_EQ(InstanceLock("n").Path(), "/tmp/n.lock");
}

// Start-up's early endings (the command line's, a missing system bus) end
// like every other ending: log flushed, then _exit. The normal exit
// clean-up would destroy the logger while worker threads still log; an exit
// handler registered before start-up shows whether that clean-up ran.
TEST(StartUpDeathTest, EarlyEndingsSkipTheExitCleanUp) {
  // The threadsafe style re-executes the test binary for each death test instead of running the
  // statement straight after a fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir root;
  root.Write("usr/share/orrery-orreryid-daemon/settings/settings.ini",
             test::ReadFile(std::string(ORRERY_SOURCE_DIR) + "/data/settings.ini"));
  test::ScopedEnv env_root("ORRERY_TEST_ROOT", root.path());
  test::ScopedEnv env_tmp("TMPDIR", root.path());
  test::ScopedEnv env_home("HOME", root.path());
  // No socket exists at this address, so with an empty command line start-up fails at the helper
  // client and ends with status 0.
  test::ScopedEnv env_system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.path() + "/no-bus");
  struct Case {
    std::vector<const char*> args;
    int status;
  } cases[] = {
      {{}, 0},           // failed to init helper
      {{"-h"}, 0},       // usage
      {{"-d", "x"}, 2},  // bad command line
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("orrery-orreryid-daemon")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // argv ends with a null pointer that argc leaves out: for "-d x" the vector holds four entries
    // and Main gets 3.
    argv.push_back(nullptr);
    EXPECT_EXIT(
        {
          std::atexit([] { std::fputs("exit clean-up ran\n", stderr); });
          Main(static_cast<int>(argv.size() - 1), argv.data());
          std::exit(0);  // what main() does with a returning Main
        },
        ::testing::ExitedWithCode(c.status),
        ::testing::Matcher<const std::string&>(
            ::testing::Not(::testing::HasSubstr("clean-up ran"))))
        << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

}  // namespace
}  // namespace orrery::daemon
