/*
 * Turns an exception escaping a callable into an error log line and a false result. The trace is
 * taken in the handler, after unwinding, so it shows Guard's callers, not the throwing code.
 */
#include "runtime/guard.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "base/log.h"

namespace orrery::runtime {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0, StackTrace itself, is skipped.
  for (int i = 1; i < n && symbols; ++i) {
    out += symbols.get()[i];
    out += '\n';
  }
  return out;
}

bool Guard(std::string_view text, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("{}{},trace={}", text, e.what(), StackTrace());
  } catch (...) {
    LOG_ERROR("{}unknown exception,trace={}", text, StackTrace());
  }
  return false;
}

}  // namespace orrery::runtime
