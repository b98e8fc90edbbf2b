/*
 * Reads the daemon's options from left to right into a FlagsResult: flags on success, or else an
 * exit status and the text to print. Asking for help gives status 0 and a bad command line status
 * 2, and the usage text is included in both cases.
 */
#include "app/flags.h"

#include <charconv>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace orrery::daemon {
namespace {

std::string Usage(std::string_view prog) {
  return fmt::format("Usage of {}:\n  -d int\n    \tthe timer interval\n", prog);
}

bool ParseInt(std::string_view s, std::int64_t* out) {
  // from_chars takes a minus sign but no plus, so a leading plus is removed; the end check refuses
  // "1.5", where parsing stops at the dot.
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

FlagsResult ParseFlags(int argc, const char* const* argv) {
  const std::string prog =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "orrery-orreryid-daemon";
  auto fail = [&](std::string why, int status) {
    FlagsResult r;
    r.exit_status = status;
    r.message = (why.empty() ? "" : why + "\n") + Usage(prog);
    return r;
  };
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (!a.starts_with('-') || a == "-") break;  // first non-option ends the options
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string_view name = a, value;
    bool has_value = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") return fail("", 0);
    if (name != "d") return fail(fmt::format("flag provided but not defined: -{}", name), 2);
    if (!has_value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -d", 2);
      // The next argument is taken as the value even if it starts with a dash: "-d -5" gives -5.
      value = argv[++i];
    }
    if (!ParseInt(value, &flags.interval)) {
      return fail(fmt::format("invalid value \"{}\" for flag -d: parse error", value), 2);
    }
  }
  FlagsResult r;
  r.flags = flags;
  return r;
}

}  // namespace orrery::daemon
