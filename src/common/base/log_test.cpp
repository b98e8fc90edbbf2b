#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "test_util.h"

namespace orrery::log {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Log, LineLayoutAndLevels) {
  test::TempDir dir;
  Options o;
  o.directory = dir.path() + "/nested/logs";
  o.file_name = "daemon-prog_6.0.log";
  o.level = Level::kInfo;
  o.to_stdout = false;
  Configure(o);
  LOG_DEBUG("hidden {}", 1);
  LOG_INFO("hello {}", "world");
  LOG_WARN("careful");
  LOG_ERROR("broken: {}", 42);
  ASSERT_TRUE(Flush().has_value());
  auto text = test::ReadFile(o.directory + "/daemon-prog_6.0.log");
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\t(INFO|WARN|ERROR)\tbase/log_test\.cpp:\d+\t[^\n]*\n)");
  std::string rest = text;
  int n = 0;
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
  Options o;
  o.directory = dir.path();
  o.file_name = "daemon-prog_6.0.log";
  o.level = Level::kInfo;
  o.to_stdout = false;
  Configure(o);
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
  for (std::size_t from = 0; from < text.size();) {
    const auto end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  ASSERT_EQ(lines.size(), std::size(cases)) << text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].ends_with("\t" + cases[i].out)) << lines[i];
}

// A line's arguments are computed only when its level is on: a debug line
// may mask a whole server answer without costing (or risking) anything at info.
TEST(Log, ArgumentsOfDisabledLevelsAreNotEvaluated) {
  test::TempDir dir;
  Options o;
  o.directory = dir.path();
  o.file_name = "args_6.0.log";
  o.level = Level::kInfo;
  o.to_stdout = false;
  Configure(o);
  int evaluated = 0;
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
    EXPECT_LE(fs::file_size(dir.path() + "/" + f), 2048u) << f;
  }
}

TEST(Log, FileAtTheLimitRotatesOnTheFirstLineAfterStart) {
  test::TempDir dir;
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
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  Options o;
  o.directory = dir.path();
  o.file_name = "d_6.0.log";
  o.max_file_size = 100;
  o.to_stdout = false;
  Configure(o);
  LOG_INFO("{}", std::string(80, 'a'));
  LOG_INFO("{}", std::string(80, 'b'));  // rotates
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
}

// Standard output pointed at a file for the life of the object.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved_ = -1;
};

TEST(Log, JournalStreamIsStandardOutputOnlyWhenDeviceAndInodeMatch) {
  test::TempDir dir;
  StdoutToFile out(dir.path() + "/stdout");
  struct stat st {};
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
  for (const auto& c : cases) {
    test::ScopedEnv env("JOURNAL_STREAM", c.value);
    EXPECT_EQ(StdoutIsJournal(), c.journal) << c.value.value_or("(unset)");
  }
}

TEST(Log, JournalPrefixesMarkStandardOutputLinesButNotTheFile) {
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal);
    test::TempDir dir;
    Options o;
    o.directory = dir.path();
    o.file_name = "j_6.0.log";
    o.level = Level::kDebug;
    o.to_stdout = true;
    o.journal_prefix = journal;
    {
      StdoutToFile out(dir.path() + "/stdout");
      Configure(o);
      LOG_DEBUG("d");
      LOG_INFO("i");
      LOG_WARN("w");
      LOG_ERROR("e");
      ASSERT_TRUE(Flush().has_value());
      o.to_stdout = false;
      Configure(o);  // the sink on the redirected descriptor goes
    }
    const auto lines = Split(test::ReadFile(dir.path() + "/stdout"), "\n");
    ASSERT_GE(lines.size(), 4u);
    const char* want[] = {"<7>", "<6>", "<4>", "<3>"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(lines[i].starts_with(want[i]), journal) << lines[i];
      EXPECT_TRUE(lines[i].starts_with(journal ? std::string(want[i]) + "20" : "20")) << lines[i];
    }
    const std::string file = test::ReadFile(dir.path() + "/j_6.0.log");
    EXPECT_EQ(file.find('<'), std::string::npos) << file;
    EXPECT_EQ(file.rfind("20", 0), 0u) << file;
  }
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
  std::fflush(stdout);
  auto out = testing::internal::GetCapturedStdout();
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("line one"), std::string::npos);
  EXPECT_NE(out.find("line two"), std::string::npos);
  EXPECT_NE(err.find("line one"), std::string::npos);
  EXPECT_NE(err.find("line two"), std::string::npos);
}

TEST(Log, LogDirectoryForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir root;
  test::ScopedEnv env("ORRERY_TEST_ROOT", root.path());
  EXPECT_EQ(MustGetLogPath(), root.path() + "/var/log/orrery-orreryid-daemon/");
  EXPECT_TRUE(fs::is_directory(root.path() + "/var/log/orrery-orreryid-daemon"));
}

}  // namespace
}  // namespace orrery::log
