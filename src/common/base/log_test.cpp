/*
 * Checks the logger from the outside: a test points it at a temporary directory with Configure,
 * writes through the LOG_ macros, and reads back the log file, the redirected standard output or
 * the datagrams a journal would get. The logger is one per process, so a Configure replaces what
 * the test before it left behind, and settings carry over until the next one. Flush comes before
 * reading a file back, so that buffered lines are counted. The journal case runs in a forked child
 * with its own /run and hands its findings to the parent as one string.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/text.h"
#include "test_util.h"

namespace orrery::log {
namespace {

namespace fs = std::filesystem;

// Sorted, because directory_iterator gives names in no particular order.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Options of a test's logger: its file in dir, at level.
Options Opts(std::string dir, std::string file_name, Level level, bool to_stdout) {
  // The size, backup count, age and journal settings keep their defaults, so with a limit of 50
  // MiB the few lines of these tests never rotate.
  Options o;
  o.directory = std::move(dir);
  o.file_name = std::move(file_name);
  o.level = level;
  o.to_stdout = to_stdout;
  return o;
}

TEST(Log, LineLayoutAndLevels) {
  test::TempDir dir;
  // Neither nested nor logs exists yet, so Configure has to create the whole chain.
  Options o = Opts(dir.path() + "/nested/logs", "daemon-prog_6.0.log", Level::kInfo, false);
  Configure(o);
  LOG_DEBUG("hidden {}", 1);
  LOG_INFO("hello {}", "world");
  LOG_WARN("careful");
  LOG_ERROR("broken: {}", 42);
  ASSERT_TRUE(Flush().has_value());
  auto text = test::ReadFile(o.directory + "/daemon-prog_6.0.log");
  // The source path must be cut down to its last directory and file name, whatever path the
  // compiler was given.
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\t(INFO|WARN|ERROR)\tbase/log_test\.cpp:\d+\t[^\n]*\n)");
  std::string rest = text;
  int n = 0;
  // match_continuous ties each match to the start of rest, so the next line must begin exactly
  // where the last one ended. Three matches and an empty rest then prove that there is no stray
  // byte between or after the lines.
  for (std::smatch m; std::regex_search(rest, m, line, std::regex_constants::match_continuous);
       rest = m.suffix()) {
    ++n;
  }
  EXPECT_EQ(n, 3) << text;
  EXPECT_TRUE(rest.empty()) << rest;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("\tINFO\t"), std::string::npos);
  EXPECT_NE(text.find("\thello world\n"), std::string::npos);
  EXPECT_NE(text.find("\tERROR\t"), std::string::npos);
}

// Text from outside (a caller's path, a server's body) cannot forge a line
// or reach a terminal: control characters are written escaped.
TEST(Log, ControlCharactersAreEscapedSoOneRecordIsOneLine) {
  test::TempDir dir;
  Options o = Opts(dir.path(), "daemon-prog_6.0.log", Level::kInfo, false);
  Configure(o);
  // Two literals are split in the middle because a hex escape takes every hex digit that follows:
  // "\x07esc" would be read as \x07e, and "\x9b31m" as \x9b31. The NUL case gives its length of 7,
  // or the string would end at "nul". In the last case the bytes c2 9b are U+009B, a control
  // character, while c2 a9 is printable and must pass unchanged.
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\n2026-12-18T00:00:00.000+0000\tINFO\tforged",
       "a\\n2026-12-18T00:00:00.000+0000\\tINFO\\tforged"},
      {"cr\rbell\x07"
       "esc\x1b[31mdel\x7f",
       "cr\\rbell\\x07esc\\x1b[31mdel\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"c1 \xc2\x9b"
       "31m, but \xc2\xa9 and \xe4\xb8\xad stay",
       "c1 \\u009b31m, but \xc2\xa9 and \xe4\xb8\xad stay"},
  };
  for (const auto& c : cases) LOG_INFO("{}", c.in);
  ASSERT_TRUE(Flush().has_value());
  const auto text = test::ReadFile(o.directory + "/daemon-prog_6.0.log");
  std::vector<std::string> lines;
  // Splits at raw newlines and steps past each, so it counts on the text ending in one.
  for (std::size_t from = 0; from < text.size();) {
    const auto end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  // An unescaped newline in the first case would give five lines here instead of four.
  ASSERT_EQ(lines.size(), std::size(cases)) << text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].ends_with("\t" + cases[i].out)) << lines[i];
}

// A line's arguments are computed only when its level is on: a debug line
// may mask a whole server answer without costing (or risking) anything at info.
TEST(Log, ArgumentsOfDisabledLevelsAreNotEvaluated) {
  test::TempDir dir;
  Options o = Opts(dir.path(), "args_6.0.log", Level::kInfo, false);
  Configure(o);
  int evaluated = 0;
  // The counter shows whether the macro evaluated its argument: it stays 0 after the debug line,
  // is 1 after the info line, and stays 1 once the level is raised to error.
  auto costly = [&] { return ++evaluated; };
  LOG_DEBUG("debug {}", costly());
  EXPECT_EQ(evaluated, 0);
  LOG_INFO("info {}", costly());
  EXPECT_EQ(evaluated, 1);
  o.level = Level::kError;
  Configure(o);
  LOG_INFO("info {}", costly());
  LOG_WARN("warn {}", costly());
  EXPECT_EQ(evaluated, 1);
  // The macros stay single statements.
  if (evaluated == 1)
    LOG_ERROR("error {}", costly());
  else
    LOG_ERROR("not reached {}", costly());
  // Exactly one branch ran, taking the counter from 1 to 2.
  EXPECT_EQ(evaluated, 2);
}

TEST(Log, RotationKeepsFiveTimeStampedBackups) {
  test::TempDir dir;
  Options o;
  o.directory = dir.path();
  o.file_name = "helper-x_6.0.log";
  o.level = Level::kDebug;
  o.max_file_size = 2048;
  o.to_stdout = false;
  Configure(o);
  const std::string payload(900, 'x');
  // Each rotation needs more than 2 KiB; the stamps have millisecond
  // resolution, so pause between rotations to keep backup names distinct.
  for (int rotation = 0; rotation < 7; ++rotation) {
    // A line is about 950 bytes with its prefix, so two fit in 2048 and a third forces a rotation.
    // The 21 lines therefore make more backups than the five that max_backups keeps by default.
    for (int i = 0; i < 3; ++i) LOG_INFO("{}", payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Flush().has_value());
  auto files = Files(dir.path());
  std::regex backup(R"(helper-x_6\.0-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  int backups = 0;
  bool current = false;
  for (const auto& f : files) {
    if (f == "helper-x_6.0.log")
      current = true;
    else if (std::regex_match(f, backup))
      ++backups;
    else
      ADD_FAILURE() << "unexpected file " << f;
  }
  EXPECT_TRUE(current);
  EXPECT_EQ(backups, 5);
  for (const auto& f : files) {
    // Holds only if the logger rotates before a line that would pass the limit, not after writing
    // it.
    EXPECT_LE(fs::file_size(dir.path() + "/" + f), 2048u) << f;
  }
}

TEST(Log, FileAtTheLimitRotatesOnTheFirstLineAfterStart) {
  test::TempDir dir;
  // The file starts with 1001 bytes. The new line of some 150 would take it past 1024, so the size
  // found at the start must count towards the limit, and the old text must move to a backup before
  // the line is written.
  dir.Write("d_6.0.log", std::string(1000, 'q') + "\n");
  Options o;
  o.directory = dir.path();
  o.file_name = "d_6.0.log";
  o.max_file_size = 1024;
  o.to_stdout = false;
  Configure(o);
  LOG_INFO("{}", std::string(100, 'n'));
  ASSERT_TRUE(Flush().has_value());
  auto files = Files(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_LE(fs::file_size(dir.path() + "/d_6.0.log"), 1024u);
  EXPECT_EQ(test::ReadFile(dir.path() + "/d_6.0.log").find('q'), std::string::npos);
}

TEST(Log, OldBackupsAreDeleted) {
  test::TempDir dir;
  auto old = dir.Write("d_6.0-2020-01-01T00-00-00.000.log", "old\n");
  auto recent = dir.Write("d_6.0-2099-01-01T00-00-00.000.log", "recent\n");
  // 31 days is one more than the default max_backup_age_days. With the new backup there are three
  // at most, below the limit of five, so only age can remove this one.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  Options o;
  o.directory = dir.path();
  o.file_name = "d_6.0.log";
  o.max_file_size = 100;
  o.to_stdout = false;
  Configure(o);
  LOG_INFO("{}", std::string(80, 'a'));
  LOG_INFO("{}", std::string(80, 'b'));  // rotates
  // Checked without a Flush: the old backup must be gone by the time the rotating LOG_INFO
  // returns.
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
}

// Standard output pointed at a file for the life of the object.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    // Text still buffered belongs to the old target and must leave before descriptor 1 changes.
    std::fflush(stdout);
    // The duplicate keeps the original standard output open, so the destructor can put it back.
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    // Flushes into the file first; otherwise buffered text would come out on the restored standard
    // output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved_ = -1;
};

TEST(Log, JournalStreamIsStandardOutputOnlyWhenDeviceAndInodeMatch) {
  test::TempDir dir;
  StdoutToFile out(dir.path() + "/stdout");
  struct stat st {};
  // Taken after the redirection, so the numbers are those of the temporary file that is now
  // descriptor 1.
  ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  const std::string own = fmt::format("{}:{}", st.st_dev, st.st_ino);
  const struct {
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {own, true},
      {std::nullopt, false},
      {fmt::format("{}:{}", st.st_dev, st.st_ino + 1), false},  // another stream
      {fmt::format("{}:{}", st.st_dev + 1, st.st_ino), false},
      {own + "x", false},
      {"", false},
      {"garbage", false},
  };
  // Device and inode must both match and the whole value must parse: with own as "8:12", "8:13",
  // "9:12" and "8:12x" are all refused.
  for (const auto& c : cases) {
    test::ScopedEnv env("JOURNAL_STREAM", c.value);
    EXPECT_EQ(StdoutIsJournal(), c.journal) << c.value.value_or("(unset)");
  }
}

TEST(Log, WithoutTheJournalStandardOutputLinesAreTheFileLines) {
  test::TempDir dir;
  Options o = Opts(dir.path(), "j_6.0.log", Level::kDebug, true);
  {
    StdoutToFile out(dir.path() + "/stdout");
    Configure(o);
    LOG_DEBUG("d");
    LOG_WARN("w");
    ASSERT_TRUE(Flush().has_value());
    o.to_stdout = false;
    Configure(o);  // the sink on the redirected descriptor goes
  }
  // Equality covers the time stamps too, so both outputs must carry the same time for a line, and
  // no "<7>" or "<4>" may precede the standard output lines.
  EXPECT_EQ(test::ReadFile(dir.path() + "/stdout"), test::ReadFile(dir.path() + "/j_6.0.log"));
}

// Runs fn in a child with a private /run (a mount namespace of its own, so
// the machine's journal socket is out of sight) and returns what it wrote
// to the pipe, or nullopt when the namespace cannot be made (not root).
std::optional<std::string> InPrivateRun(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  // The child leaves through _exit, so exit handlers and stdio buffers copied by the fork do not
  // run or flush twice. A gtest failure recorded in the child would be lost with it, so fn must
  // report through its string.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out = "\x01";  // the namespace could not be made
    // The order matters: the mounts are made private before the tmpfs goes over /run, since with
    // shared propagation the new mount would also appear in the machine's own namespace.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0) {
      fs::create_directories("/run/systemd/journal");
      out = fn();
    }
    // A write to a pipe may take only part of the data, so it goes on from where the last one
    // stopped.
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(p[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  // Reads until end of file, which comes only because the parent has closed its own write end.
  // Draining the pipe before waitpid also matters: a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The lone marker byte means no namespace. A child that died before writing gives an empty
  // string instead, which the caller sees as a failure and not as a skip.
  if (got == "\x01") return std::nullopt;
  return got;
}

TEST(Log, UnderTheJournalLinesAreEntriesWithFieldsAndTheFileKeepsItsLayout) {
  test::TempDir dir;
  auto report = InPrivateRun([&]() -> std::string {
    Options o = Opts(dir.path(), "j_6.0.log", Level::kDebug, true);
    o.journal = true;
    o.identifier = "orrery-test";
    std::string out;
    {
      // No journal yet: the line goes to standard output with its
      // priority.
      StdoutToFile redirect(dir.path() + "/stdout");
      Configure(o);
      LOG_WARN("nobody listens");
      (void)Flush();
    }
    // The record separator \x1e divides the parts of the report, as the entries themselves contain
    // newlines.
    out += test::ReadFile(dir.path() + "/stdout") + "\x1e";

    // A datagram socket keeps entries apart: one recv returns one entry.
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/run/systemd/journal/socket");
    // The early return has no separator, so the parent's check for five parts fails and prints
    // this text.
    if (::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return "bind failed";
    Configure(o);  // the journal is there now
    {
      FieldScope module("ORRERY_MODULE", "dock");
      LOG_INFO("module line\nsecond");
      {
        FieldScope inner("ORRERY_MODULE", "power");
        FieldScope state("ORRERY_STATE", "200");
        LOG_ERROR("inner line");
      }
    }
    LOG_DEBUG("plain line");
    (void)Flush();
    char buf[8192];
    for (int i = 0; i < 3; ++i) {
      // Does not wait, so a missing entry shows up as "(none)" and the test cannot hang.
      const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, MSG_DONTWAIT);
      out += n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(none)");
      out += "\x1e";
    }
    o.journal = false;
    o.to_stdout = false;
    Configure(o);
    return out;
  });
  if (!report) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  const auto parts = Split(*report, "\x1e");
  // The standard output text, three entries, and the empty piece after the last separator.
  ASSERT_EQ(parts.size(), 5u) << *report;
  // The priority stands directly before the time stamp, whose year begins with 20.
  EXPECT_TRUE(parts[0].starts_with("<4>20")) << parts[0];
  EXPECT_NE(parts[0].find("nobody listens"), std::string::npos) << parts[0];

  // Reads NAME=value lines, splitting at the first '=' so that a value may contain more of them.
  // That is enough here because a newline in a message arrives escaped. A name seen twice keeps
  // its last value.
  auto fields = [](const std::string& entry) {
    std::map<std::string, std::string> f;
    for (const auto& line : Split(entry, "\n")) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return f;
  };
  auto first = fields(parts[1]);
  EXPECT_EQ(first["MESSAGE"], "module line\\nsecond") << parts[1];  // no time, no level
  EXPECT_EQ(first["PRIORITY"], "6");
  EXPECT_EQ(first["SYSLOG_IDENTIFIER"], "orrery-test");
  EXPECT_EQ(first["CODE_FILE"], "base/log_test.cpp");
  EXPECT_FALSE(first["CODE_LINE"].empty());
  EXPECT_EQ(first["ORRERY_MODULE"], "dock");
  // Uses count, since operator[] would insert the missing name.
  EXPECT_EQ(first.count("ORRERY_STATE"), 0u);
  auto second = fields(parts[2]);
  EXPECT_EQ(second["PRIORITY"], "3");
  EXPECT_EQ(second["ORRERY_MODULE"], "power");  // the inner scope wins
  EXPECT_EQ(second["ORRERY_STATE"], "200");
  auto third = fields(parts[3]);
  EXPECT_EQ(third["MESSAGE"], "plain line");
  EXPECT_EQ(third["PRIORITY"], "7");
  EXPECT_EQ(third.count("ORRERY_MODULE"), 0u) << parts[3];  // scopes ended

  // The file keeps the whole layout, every line in it.
  const std::string file = test::ReadFile(dir.path() + "/j_6.0.log");
  // The first of these lines was written before the second Configure, so reopening the file must
  // append to it.
  for (const char* want : {"\tWARN\t", "nobody listens", "\tINFO\t", "module line\\nsecond",
                           "\tERROR\t", "inner line", "\tDEBUG\t", "plain line"})
    EXPECT_NE(file.find(want), std::string::npos) << want << "\n" << file;
  // No message here contains '<', so finding one would mean that a priority prefix had reached the
  // file.
  EXPECT_EQ(file.find('<'), std::string::npos) << file;
}

TEST(Log, UnwritableFileIsReportedOnStderrWhileStdoutKeepsLines) {
  // Root may write anywhere, so block the file by putting a directory there.
  test::TempDir dir;
  fs::create_directories(dir.path() + "/blocked_6.0.log");
  Options o;
  o.directory = dir.path();
  o.file_name = "blocked_6.0.log";
  o.to_stdout = true;
  Configure(o);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  LOG_INFO("line one");
  LOG_INFO("line two");
  (void)Flush();
  // Pushes buffered text into the capture before it is collected.
  std::fflush(stdout);
  auto out = testing::internal::GetCapturedStdout();
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("line one"), std::string::npos);
  EXPECT_NE(out.find("line two"), std::string::npos);
  // Each line that the file could not take must itself appear on standard error, not just one
  // notice of the failure.
  EXPECT_NE(err.find("line one"), std::string::npos);
  EXPECT_NE(err.find("line two"), std::string::npos);
}

TEST(Log, LogDirectoryForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir root;
  // Puts the expected /var/log path below a temporary directory, so the test leaves the machine's
  // own logs alone.
  test::ScopedEnv env("ORRERY_TEST_ROOT", root.path());
  EXPECT_EQ(MustGetLogPath(), root.path() + "/var/log/orrery-orreryid-daemon/");
  EXPECT_TRUE(fs::is_directory(root.path() + "/var/log/orrery-orreryid-daemon"));
}

}  // namespace
}  // namespace orrery::log
