/*
 * Takes log records from the whole process and writes each as one line to a size-rotated file and,
 * if asked, to the journal or standard output. Configure builds the sinks and publishes the logger
 * under g_mu; Write fetches it and logs on the calling thread, where the journal sink also reads
 * that thread's FieldScope values. Init ties this together for a program: it finds the directory,
 * reads the configured level, calls Configure and then starts the signal watcher. Before
 * Configure, Write falls back to plain standard output. A fatal record ends the process.
 */
#include "base/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

// The entries carry the caller's place, not this file's.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "base/config.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/signals.h"

namespace orrery::log {
namespace {

namespace fs = std::filesystem;

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
  }
  // Reached only by a value outside the enumeration.
  return spdlog::level::info;
}

// Trace shares the name of debug, and critical, which ToSpd uses for kFatal, falls to the default.
const char* LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    default:
      return "FATAL";
  }
}

// "YYYY-MM-DDThh:mm:ss.mmm+hhmm" (or the backup-name form with '-' for ':'
// and no zone) in local time.
std::string LocalStamp(std::chrono::system_clock::time_point t, bool for_file_name) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder keeps the sign of its operand, so a time before 1970 could give -250, which
  // becomes 750.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, for_file_name ? "%Y-%m-%dT%H-%M-%S" : "%Y-%m-%dT%H:%M:%S", &tm);
  if (for_file_name) return fmt::format("{}.{:03d}", date, ms);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  return fmt::format("{}.{:03d}{}", date, ms, zone);
}

// Last directory and file name of a source path: "base/log.cpp".
std::string_view ShortCaller(std::string_view file) {
  auto last = file.rfind('/');
  // A slash at position 0 has nothing before it to search, and last - 1 would wrap around. For
  // "src/common/base/log.cpp" the two slashes found are at 15 and 10, leaving "base/log.cpp"; a
  // path with a single slash is returned whole.
  if (last == std::string_view::npos || last == 0) return file;
  auto prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

// Appends text with its control characters escaped: ASCII controls (the
// tab, which separates a line's fields, and line ends among them) and DEL as
// \n, \r, \t or \xNN, C1 controls (U+0080 to U+009F) as \u00NN. Text from
// callers and servers can then neither start a line of its own nor send a
// terminal escape: one record is one line.
void AppendEscaped(std::string_view text, spdlog::memory_buf_t& dest) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0xc2 is held back because it is the first UTF-8 byte of U+0080 to U+00BF, and only the next
    // byte tells whether a C1 control follows. All other bytes from 0x20 up, except DEL, are
    // copied, so other UTF-8 text stays readable.
    if (c >= 0x20 && c != 0x7f && c != 0xc2) {
      dest.push_back(static_cast<char>(c));
      continue;
    }
    if (c == 0xc2) {
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (next >= 0x80 && next <= 0x9f) {
        const char esc[] = {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 15]};
        dest.append(esc, esc + sizeof esc);
        ++i;
      } else {
        dest.push_back(static_cast<char>(c));
      }
      continue;
    }
    const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (named != nullptr) {
      dest.append(named, named + 2);
    } else {
      const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      dest.append(esc, esc + sizeof esc);
    }
  }
}

// Lays out a record as time, level, caller and message, separated by tabs and ended by a line
// feed. Only the message is escaped, so its tabs cannot be taken for field separators. It holds no
// state, which is why clone can simply make a new one.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto line =
        fmt::format("{}\t{}\t{}:{}\t", LocalStamp(msg.time, false), LevelName(msg.level),
                    ShortCaller(msg.source.filename ? msg.source.filename : ""), msg.source.line);
    dest.append(line.data(), line.data() + line.size());
    AppendEscaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Syslog counts downwards in severity: 7 is debug, 6 information, 4 warning, 3 error and 2
// critical.
int SyslogPriority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return 7;
    case spdlog::level::info:
      return 6;
    case spdlog::level::warn:
      return 4;
    case spdlog::level::err:
      return 3;
    default:
      return 2;
  }
}

// Standard output, one write per line; with journal_prefix each line starts
// with its syslog priority.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutSink(bool journal_prefix) : journal_prefix_(journal_prefix) {}

  // Writes one line now (the journal sink's fallback).
  void WriteLine(const spdlog::details::log_msg& msg) { sink_it_(msg); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    if (journal_prefix_) {
      // The prefix must be the first thing on the line for the journal to read it as a priority,
      // so it goes in ahead of the formatter's output.
      const auto prefix = fmt::format("<{}>", SyslogPriority(msg.level));
      buf.append(prefix.data(), prefix.data() + prefix.size());
    }
    // The sink uses its own formatter rather than the one set through the logger, so it also works
    // as JournalSink's fallback, which the logger does not know.
    LineFormatter().format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    // Flushing at once keeps lines from waiting in the buffer when standard output is a pipe or a
    // file.
    std::fflush(stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  const bool journal_prefix_;
};

// The fields of the open FieldScopes on this thread, outermost first. The sinks run on the thread
// that logs, so JournalSink sees the right list without a lock; with an asynchronous logger it
// would see the worker thread's list instead.
thread_local std::vector<std::pair<std::string, std::string>> t_fields;

// Where the journal takes entries; without it, sending would drop them
// silently.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// The journal, one entry per line with its fields; a line the journal does
// not take goes to standard output with its priority.
class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit JournalSink(std::string identifier) : identifier_(std::move(identifier)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    AppendEscaped(std::string_view(msg.payload.data(), msg.payload.size()), text);
    std::vector<std::string> fields;
    // Six is the number of fixed fields when file and function are both known.
    fields.reserve(6 + t_fields.size());
    fields.push_back("MESSAGE=" + std::string(text.data(), text.size()));
    fields.push_back(fmt::format("PRIORITY={}", SyslogPriority(msg.level)));
    fields.push_back("SYSLOG_IDENTIFIER=" + identifier_);
    if (msg.source.filename != nullptr) {
      fields.push_back(fmt::format("CODE_FILE={}", ShortCaller(msg.source.filename)));
      fields.push_back(fmt::format("CODE_LINE={}", msg.source.line));
    }
    if (msg.source.funcname != nullptr)
      fields.push_back(fmt::format("CODE_FUNC={}", msg.source.funcname));
    // The innermost scope of a name wins: walk from the inside out.
    for (auto it = t_fields.rbegin(); it != t_fields.rend(); ++it) {
      // The '=' is part of the comparison, so a field named ID is not hidden by one named IDX. The
      // fixed fields are already in the list, so a scope cannot override MESSAGE or PRIORITY
      // either.
      const std::string head = it->first + "=";
      if (std::none_of(fields.begin(), fields.end(),
                       [&](const std::string& f) { return f.starts_with(head); }))
        fields.push_back(head + it->second);
    }
    // The vectors point into the strings, so they are built only once the list is complete; a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<iovec> iov(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) iov[i] = {fields[i].data(), fields[i].size()};
    // The fallback is called straight at its writing step, without its own mutex. This sink's
    // mutex is held at that point and nothing else uses the fallback, so its lines stay whole.
    if (sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) < 0) fallback_.WriteLine(msg);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  std::string identifier_;
  StdoutSink fallback_{true};
};

// Size-rotated file: opened on the first line, moved aside to
// "<stem>-<local time>.log" when the next line would pass the limit.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(const Options& o)
      : dir_(o.directory),
        name_(o.file_name),
        max_size_(o.max_file_size),
        max_backups_(o.max_backups),
        max_age_days_(o.max_backup_age_days) {}
  std::string Path() const { return (fs::path(dir_) / name_).string(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // Open before the size check: the file may already be at the limit when
    // the process starts.
    if (!fd_ && !Open()) {
      Report(buf);
      return;
    }
    // With a limit of 100 and 90 bytes in the file, a line of 10 still fits and one of 11 rotates.
    // The test for an empty file lets a line longer than the limit be written on its own instead
    // of rotating an empty file.
    if (size_ > 0 && size_ + buf.size() > max_size_) {
      Rotate();
      if (!Open()) {
        Report(buf);
        return;
      }
    }
    const char* p = buf.data();
    size_t left = buf.size();
    // write may take only part of the line or be interrupted by a signal, so it is repeated until
    // nothing is left. size_ grows with each part, so it stays right even when a later part fails.
    while (left > 0) {
      ssize_t n = ::write(fd_.Get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Report(buf);
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
      size_ += static_cast<std::uint64_t>(n);
    }
  }
  void flush_() override {
    // EINVAL means that the target, for example a device, cannot be synced, and is not treated as
    // a failure. Others are thrown and reach the caller of Flush as an error.
    if (fd_ && ::fsync(fd_.Get()) != 0 && errno != EINVAL) {
      throw spdlog::spdlog_ex("log file sync failed", errno);
    }
  }

 private:
  bool Open() {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // O_APPEND puts each write at the current end of the file, even if another process appends to
    // it too.
    fd_.Reset(::open(Path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd_) return false;
    struct stat st {};
    // Lines left by an earlier run count towards the limit.
    size_ = ::fstat(fd_.Get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
  }

  void Report(const spdlog::memory_buf_t& line) {
    // The line already ends with a line feed, so the format adds none.
    std::fprintf(stderr, "failed to write log file %s: %s: %.*s", Path().c_str(),
                 std::strerror(errno), static_cast<int>(line.size()), line.data());
  }

  std::string Stem() const {
    // The last dot counts: "x_6.0.log" splits into "x_6.0" and ".log". A name without a dot has no
    // extension.
    auto dot = name_.rfind('.');
    return dot == std::string::npos ? name_ : name_.substr(0, dot);
  }
  std::string Ext() const {
    auto dot = name_.rfind('.');
    return dot == std::string::npos ? std::string() : name_.substr(dot);
  }

  void Rotate() {
    // The file is closed before it is renamed, and the caller then opens a fresh one under the old
    // name. If the rename fails, Open finds the old file again with its real size, so lines still
    // go there and the next one tries to rotate again.
    fd_.Reset();
    size_ = 0;
    auto backup = fs::path(dir_) /
                  (Stem() + "-" + LocalStamp(std::chrono::system_clock::now(), true) + Ext());
    std::error_code ec;
    fs::rename(Path(), backup, ec);
    Prune();
  }

  // At most max_backups_ rotated files remain, none older than max_age_days_.
  void Prune() {
    std::vector<fs::directory_entry> backups;
    std::error_code ec;
    const std::string prefix = Stem() + "-";
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      auto n = e.path().filename().string();
      // The length test asks for at least one character between prefix and extension, which is
      // where the time stamp stands.
      if (n.size() > prefix.size() + Ext().size() && n.starts_with(prefix) && n.ends_with(Ext()) &&
          n != name_) {
        backups.push_back(e);
      }
    }
    // The time stamp in the name sorts chronologically.
    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) {
      // Newest first, so the index below is also the count of newer backups.
      return a.path().filename() > b.path().filename();
    });
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * max_age_days_);
    for (size_t i = 0; i < backups.size(); ++i) {
      auto mtime = backups[i].last_write_time(ec);
      // With max_backups_ at 3, indices 0 to 2 stay unless they are too old. A file whose time
      // cannot be read is not taken for old, but still falls to the count.
      if (static_cast<int>(i) >= max_backups_ || (!ec && mtime < cutoff)) {
        fs::remove(backups[i].path(), ec);
      }
    }
  }

  std::string dir_;
  std::string name_;
  std::uint64_t max_size_;
  int max_backups_;
  int max_age_days_;
  UniqueFd fd_;
  // Bytes in the open file, kept up to date by the writes so that no line needs an fstat call.
  std::uint64_t size_ = 0;
};

// Guards g_logger and g_file, which Configure replaces together.
std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;
std::string g_file;

std::shared_ptr<spdlog::logger> Logger() {
  // The caller gets its own reference, so a logger in use stays alive when Configure replaces it,
  // and the lock is not held while a line is written.
  std::lock_guard lock(g_mu);
  return g_logger;
}

}  // namespace

Level ParseLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  // Anything unknown means info, including an empty text and "fatal".
  return Level::kInfo;
}

void Configure(const Options& options) {
  auto file = std::make_shared<RotatingFileSink>(options);
  std::vector<spdlog::sink_ptr> sinks{file};
  struct stat journal {};
  // Sending straight to the journal needs its socket to be there; otherwise the lines go to
  // standard output, with a priority prefix if options.journal is set.
  if (options.to_stdout && options.journal && ::stat(kJournalSocket, &journal) == 0 &&
      S_ISSOCK(journal.st_mode)) {
    sinks.push_back(std::make_shared<JournalSink>(options.identifier.empty()
                                                      ? std::string(program_invocation_short_name)
                                                      : options.identifier));
  } else if (options.to_stdout) {
    sinks.push_back(std::make_shared<StdoutSink>(options.journal));
  }
  auto logger = std::make_shared<spdlog::logger>("orrery", sinks.begin(), sinks.end());
  // Each sink gets its own clone, so this must come after the sinks are in the logger.
  logger->set_formatter(std::make_unique<LineFormatter>());
  logger->set_level(ToSpd(options.level));
  logger->flush_on(spdlog::level::critical);
  // Errors inside a sink go to standard error, since logging them could fail in the same way
  // again.
  logger->set_error_handler(
      [](const std::string& msg) { std::fprintf(stderr, "log error: %s\n", msg.c_str()); });
  // The lock is taken only now, so other threads go on with the previous logger while the new one
  // is built.
  std::lock_guard lock(g_mu);
  g_logger = std::move(logger);
  g_file = file->Path();
}

bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  int used = 0;
  // %n stores how many characters were read and is not counted in the result. It exposes trailing
  // text, so "8:123x" is refused.
  if (std::sscanf(stream, "%llu:%llu%n", &dev, &ino, &used) != 2 || stream[used] != '\0')
    return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  // Children inherit the variable even when their output was redirected, so its device and inode
  // must match the real standard output.
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string MustGetLogPath() {
  std::string dir;
  if (::getuid() == 0) {
    dir = SystemPath("/var/log/orrery-orreryid-daemon/");
  } else {
    const passwd* pw = ::getpwuid(::getuid());
    std::string home = pw && pw->pw_dir ? pw->pw_dir : "";
    dir = home + "/.cache/orrery/orrery-orreryid-daemon/";
  }
  std::error_code ec;
  // A failure is ignored here and the path returned all the same; the file sink tries to create
  // the directory again when it opens the file.
  fs::create_directories(dir, ec);
  return dir;
}

void Init(std::string_view prefix, std::string_view argv0) {
  Options o;
  o.directory = MustGetLogPath();
  // With the prefix "a-" and argv0 "/usr/bin/x" the name is "a-x_6.0.log".
  o.file_name =
      fmt::format("{}{}_6.0.log", prefix, fs::path(std::string(argv0)).filename().string());
  auto conf = config::Get();
  std::fprintf(stdout, "=================logFileName=%s,cfg level=%s\n\n",
               (fs::path(o.directory) / o.file_name).c_str(), conf->LogLevel.c_str());
  std::fflush(stdout);
  o.level = ParseLevel(conf->LogLevel);
  o.journal = StdoutIsJournal();
  Configure(o);
  WatchSignal();
}

std::string CurrentFile() {
  std::lock_guard lock(g_mu);
  return g_file;
}

FieldScope::FieldScope(std::string_view name, std::string value) {
  // Scopes must end in the reverse order of their start and on the same thread, because the
  // destructor removes the last entry without looking at its name.
  t_fields.emplace_back(std::string(name), std::move(value));
}

FieldScope::~FieldScope() { t_fields.pop_back(); }

bool Enabled(Level level) {
  auto l = Logger();
  // Without a logger, info and above count as enabled.
  return l ? l->should_log(ToSpd(level)) : level >= Level::kInfo;
}

void Write(Level level, const std::source_location& where, std::string_view message) {
  auto l = Logger();
  if (!l) {
    std::fprintf(stdout, "%s\t%s\t%.*s\n", LevelName(ToSpd(level)), where.file_name(),
                 static_cast<int>(message.size()), message.data());
  } else {
    l->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()),
                              where.function_name()},
           ToSpd(level), message);
  }
  // _Exit runs no destructors or exit handlers and flushes no streams, so the sinks and standard
  // output are flushed by hand first. This happens even if the logger's level filtered the record
  // out.
  if (level == Level::kFatal) {
    (void)Flush();
    std::fflush(stdout);
    std::_Exit(1);
  }
}

Result<> Flush() {
  auto l = Logger();
  if (!l) return {};
  try {
    // The sinks are flushed one by one because the logger's own flush would catch the exception
    // and pass it to the error handler, and the caller would never learn of it. The first failure
    // ends the loop.
    for (auto& sink : l->sinks()) sink->flush();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return {};
}

}  // namespace orrery::log
