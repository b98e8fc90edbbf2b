#include "cloud/check_shell.h"

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_util.h"

namespace orrery::cloud {
namespace {

TEST(DoCheck, OnlyAllowedCommandsRunAndOnlyTruePasses) {
  test::TempDir tmp;
  const std::string marker = tmp.path() + "/ran";
  const std::vector<std::string> allow = {
      "echo true",           "printf true",
      "echo True",           "echo true; exit 3",
      "printf 'true\\n\\n'", "echo true; echo noise >&2",
      "echo ' true'",        "head -c 200000 /dev/zero; echo true",
  };
  struct Case {
    std::string command;
    bool pass;
  } cases[] = {
      {"", true},
      {"echo true", true},
      {"printf true", true},
      {"echo True", false},
      {"echo true; exit 3", false},
      {"printf 'true\\n\\n'", false},
      {"echo true; echo noise >&2", true},
      {"echo ' true'", false},
      {"head -c 200000 /dev/zero; echo true", false},
      // Not listed verbatim: never run.
      {"touch " + marker + "; echo true", false},
      {"echo  true", false},
      {"echo true ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DoCheck(c.command, allow), c.pass) << c.command;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(DoCheck, TheCommandIsOneArgumentOfBash) {
  test::TempDir tmp;
  const std::string marker = tmp.path() + "/ran";
  // Quotes and separators belong to the command text itself.
  const std::string cmd = "touch '" + marker + "' && test -f \"" + marker + "\" && echo true";
  EXPECT_TRUE(DoCheck(cmd, {cmd}));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(DoCheck, RunsWithTheSignalsTheDaemonBlocksUnblocked) {
  // The signal watcher blocks these for the whole process; a check command
  // that waits for one of them must still be able to receive it.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  const std::string cmd =
      "awk '/^SigBlk/ { print ($2 == \"0000000000000000\") ? \"true\" : \"false\" }' "
      "/proc/self/status";
  const bool pass = DoCheck(cmd, {cmd});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_TRUE(pass);
}

}  // namespace
}  // namespace orrery::cloud
