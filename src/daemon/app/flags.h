// The daemon's command line: one option, -d <seconds> (or -d=<seconds>), the
// period of the periodic settings synchronisation; 0 selects the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orrery::daemon {

struct Flags {
  std::int64_t interval = 0;
};

struct FlagsResult {
  std::optional<Flags> flags;  // empty: exit with exit_status after printing usage
  int exit_status = 0;
  std::string message;  // what to print on standard error
};

FlagsResult ParseFlags(int argc, const char* const* argv);

}  // namespace orrery::daemon
