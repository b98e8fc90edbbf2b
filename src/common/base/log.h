// The process-wide leveled logger. Every line goes both to a size-rotated
// file and to standard output, in the layout
//   2026-01-02T03:04:05.678+0800<TAB>INFO<TAB>dir/file.cpp:42<TAB>message
// A fatal line is written, flushed, and then ends the process with status 1.
// When standard output is the systemd journal's stream (JOURNAL_STREAM names
// its device and inode), the lines that would go to standard output go to
// the journal as entries with fields instead: MESSAGE (the text alone, no
// time or level), PRIORITY, SYSLOG_IDENTIFIER, CODE_FILE, CODE_LINE,
// CODE_FUNC, and the fields of the writing thread's FieldScopes
// (ORRERY_MODULE, ORRERY_STATE). Without the journal's socket at the start
// of logging, or for an entry the journal refuses, the line is written to
// standard output after all, starting with its syslog priority ("<7>"
// debug, "<6>" info, "<4>" warn, "<3>" error, "<2>" fatal). The file's lines
// never change.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace orrery::log {

enum class Level { kDebug = 0, kInfo, kWarn, kError, kFatal };

// "debug", "warn", "error" (any case) map to their level; anything else is info.
Level ParseLevel(std::string_view text);

struct Options {
  std::string directory;  // created with its parents when missing
  std::string file_name;  // e.g. "daemon-orrery-orreryid-daemon_6.0.log"
  Level level = Level::kInfo;
  std::uint64_t max_file_size = 50ull * 1024 * 1024;
  int max_backups = 5;
  int max_backup_age_days = 30;
  bool to_stdout = true;
  // Standard output is the journal's stream: entries with fields (Init
  // sets it from StdoutIsJournal).
  bool journal = false;
  // SYSLOG_IDENTIFIER of the entries; empty: the program's short name.
  std::string identifier = {};
};

// Journal fields carried by every line this thread writes while the scope
// lives. Names are upper-case journal field names; scopes nest, and the
// innermost value of a name is the one sent.
class FieldScope {
 public:
  FieldScope(std::string_view name, std::string value);
  ~FieldScope();
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;
};

// Whether standard output is the journal's stream: JOURNAL_STREAM is
// "<device>:<inode>" of descriptor 1.
bool StdoutIsJournal();

// The full start of the logger as programs use it: log directory by user,
// file name from the prefix and the program's name, the settings file's level,
// the banner on standard output, then the signal watcher. Ends the process
// with "os info fetch error:[...]" when the settings file cannot be read.
void Init(std::string_view prefix, std::string_view argv0);

// Builds the logger from explicit options (tests, and Init itself).
void Configure(const Options& options);

// The log directory: /var/log/orrery-orreryid-daemon/ for root, otherwise
// ~/.cache/orrery/orrery-orreryid-daemon/ of the current user. Created when missing.
std::string MustGetLogPath();

// Path of the current log file, empty before Configure.
std::string CurrentFile();

bool Enabled(Level level);
void Write(Level level, const std::source_location& where, std::string_view message);
Result<> Flush();

template <typename... Args>
void Logf(Level level, const std::source_location& where, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, where, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace orrery::log

// The arguments of a line are evaluated only when its level is enabled, so a
// debug line may compute what it shows (a masked body) at no cost otherwise.
#define ORRERY_LOG_AT(level, ...)                                               \
  do {                                                                          \
    if (::orrery::log::Enabled(level))                                          \
      ::orrery::log::Logf(level, std::source_location::current(), __VA_ARGS__); \
  } while (0)
#define LOG_DEBUG(...) ORRERY_LOG_AT(::orrery::log::Level::kDebug, __VA_ARGS__)
#define LOG_INFO(...) ORRERY_LOG_AT(::orrery::log::Level::kInfo, __VA_ARGS__)
#define LOG_WARN(...) ORRERY_LOG_AT(::orrery::log::Level::kWarn, __VA_ARGS__)
#define LOG_ERROR(...) ORRERY_LOG_AT(::orrery::log::Level::kError, __VA_ARGS__)
#define LOG_FATAL(...) ORRERY_LOG_AT(::orrery::log::Level::kFatal, __VA_ARGS__)
