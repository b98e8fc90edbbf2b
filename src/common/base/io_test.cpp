// The process runner, the atomic write and the digests: the house pieces
// every subsystem relies on.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/file.h"
#include "base/process.h"
#include "test_util.h"

namespace orrery {
namespace {

using namespace std::chrono_literals;

// The state letter of a process from /proc, or 0 once it is gone.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The program name stands in parentheses and may itself contain blanks or ')', so the last ')'
  // is the one to count from. In "12 (sh) S 1" the state is two characters after it.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A blocked mask and ignored signals are both inherited through fork and exec, so the test sets
// one of each in its own process and lets the child report what it got. The trailing cat ends only
// if its standard input is at its end; otherwise the run would hang.
TEST(RunProcessTest, ChildStartsWithCleanSignalStateAndNoInput) {
  // The daemon's signal watcher blocks these for the whole process.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct sigaction ign {
  }, old_act{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &old_act);

  auto run = RunProcess({"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; cat"});

  // Both settings are restored before the first assertion, which could leave the function and hand
  // the changed signal state to later tests.
  sigaction(SIGUSR2, &old_act, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(run) << run.error().Text();
  // Standard signals (1-31) neither blocked nor ignored; the C library's
  // own real-time signals above them are not ours to reset.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(run->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << run->out;
  // Signal n is bit n-1 of the mask, so 0x7fffffff covers signals 1 to 31.
  EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << run->out;
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << run->out;
  EXPECT_EQ(run->exit_status, 0);
}

// A child that ran gives a result whatever its status; RunProcess fails only when there was
// nothing to run. RunProcessOutput is stricter and turns a non-zero status or a signal into an
// error. A child ended by a signal has exit_status -1, so it cannot be taken for a normal exit.
TEST(RunProcessTest, StatusSignalAndMissingProgram) {
  struct Case {
    std::vector<std::string> argv;
    int exit_status;
    int term_signal;
    std::string failure;  // of RunProcessOutput
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2"}, 0, 0, ""},
      {{"/bin/sh", "-c", "exit 3"}, 3, 0, "/bin/sh: exit status 3"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, -1, SIGTERM, "/bin/sh: signal: Terminated"},
  };
  for (const auto& c : cases) {
    auto run = RunProcess(c.argv);
    ASSERT_TRUE(run) << c.argv.back();
    EXPECT_EQ(run->exit_status, c.exit_status) << c.argv.back();
    EXPECT_EQ(run->term_signal, c.term_signal) << c.argv.back();
    auto out = RunProcessOutput(c.argv);
    EXPECT_EQ(out ? "" : out.error().Text(), c.failure);
  }
  auto split = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(split->out, "out\n");
  EXPECT_EQ(split->err, "err\n");
  auto merged = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2"}, {.merge_stderr = true});
  EXPECT_EQ(merged->out, "out\nerr\n");
  // A program that cannot be started is an error, not an exit status such as the shell's 127.
  EXPECT_FALSE(RunProcess({"orrery-no-such-program-anywhere"}));
  EXPECT_FALSE(RunProcess({"/nonexistent/prog"}));
  EXPECT_FALSE(RunProcess({}));
}

// Both streams write far more than a pipe holds. If the runner stopped reading at the cap, the
// child would block or die of SIGPIPE, and the status would not be 0. The cap applies to each
// stream separately.
TEST(RunProcessTest, OutputBeyondTheCapIsReadAndDropped) {
  auto run =
      RunProcess({"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 500000 /dev/zero >&2"},
                 {.output_cap = 1000});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_status, 0);
  EXPECT_EQ(run->out.size(), 1000u);
  EXPECT_EQ(run->err.size(), 1000u);
}

// The shell starts one sleep in the background and notes its process ID, then waits in a second
// one. Killing only the shell would leave the background sleep running, which is what the check on
// the noted ID would reveal.
TEST(RunProcessTest, TimeLimitKillsTheWholeGroup) {
  test::TempDir dir;
  const std::string pidfile = dir.path() + "/pid";
  const auto start = std::chrono::steady_clock::now();
  auto run = RunProcess({"/bin/sh", "-c", "sleep 30 & echo $! > " + pidfile + "; sleep 30"},
                        {.timeout = 300ms});
  // The bound is loose for slow machines, yet well below the 30 seconds of the sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().Text().find("timed out"), std::string::npos) << run.error().Text();

  std::ifstream in(pidfile);
  pid_t bg = 0;
  ASSERT_TRUE(in >> bg);
  // Killed with its group; as an orphan it may linger as a zombie here.
  for (int i = 0; i < 100 && ProcState(bg) != 0 && ProcState(bg) != 'Z'; ++i)
    std::this_thread::sleep_for(20ms);
  const char st = ProcState(bg);
  EXPECT_TRUE(st == 0 || st == 'Z') << st;
}

// End of file on both pipes comes 0.2 seconds before the exit here, so a runner that took it for
// the end of the child would miss status 4.
TEST(RunProcessTest, ChildThatClosesItsOutputIsStillWaitedFor) {
  auto run = RunProcess({"/bin/sh", "-c", "exec >&- 2>&-; sleep 0.2; exit 4"});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_status, 4);
}

// Writes a longer text over a shorter one and then an empty one, so leftovers of earlier content
// would show. The mode belongs to each write: the second turns 0600 into 0644 on an existing file.
TEST(WriteFileAtomicTest, ReplacesWholeFileWithModeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const std::string path = dir.path() + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer content", 0644));
  EXPECT_EQ(ReadWholeFile(path).value(), "second, longer content");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600));
  EXPECT_EQ(ReadWholeFile(path).value(), "");
  // The directory listing must hold the target alone, which also catches a temporary file under
  // any name.
  EXPECT_EQ(ListDir(dir.path()).value(), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomicTest, FailureLeavesTheOldContentAndNoTemporaryFile) {
  test::TempDir dir;
  // The target is a directory: the rename fails after the temporary file
  // was fully written.
  std::filesystem::create_directory(dir.path() + "/busy");
  auto r = WriteFileAtomic(dir.path() + "/busy", "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/busy"));
  EXPECT_EQ(ListDir(dir.path()).value(), std::vector<std::string>{"busy"});
  // Missing parent directories are not created; the write fails.
  EXPECT_FALSE(WriteFileAtomic(dir.path() + "/missing/dir/file", "x"));
}

// The size limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99. Callers tell a
// missing file from other failures through IsNotExist, so the size error must not look like one.
TEST(ReadWholeFileTest, MissingFileAndSizeLimit) {
  test::TempDir dir;
  auto missing = ReadWholeFile(dir.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open " + dir.path() + "/none: No such file or directory");
  const std::string path = dir.Write("big", std::string(100, 'x'));
  EXPECT_TRUE(ReadWholeFile(path, 100));
  auto big = ReadWholeFile(path, 99);
  ASSERT_FALSE(big);
  EXPECT_FALSE(IsNotExist(big.error()));
}

TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(MD5("abc").size(), 16u);
  // The encoder gets the 16 raw bytes of the digest, not its hexadecimal text.
  EXPECT_EQ(Base64Encode(MD5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
  test::TempDir dir;
  // A large input makes the file digest prove itself against the digest of the same bytes in
  // memory.
  const std::string data(200000, '\x7f');
  EXPECT_EQ(MD5FileHex(dir.Write("f", data)).value(), MD5Hex(data));
  EXPECT_FALSE(MD5FileHex(dir.path() + "/none"));
}

TEST(DigestTest, Base64RoundTripAndRejects) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so each amount of padding: none, "==" and
  // "=".
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x01"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  // Line breaks inside the text are skipped, but other foreign characters, missing padding and
  // misplaced '=' are refused below.
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy").value(), "foobar");
  for (const char* bad : {"Zm9", "Zm=v", "Z===", "Zm9v!mFy", "=m9v"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace orrery
