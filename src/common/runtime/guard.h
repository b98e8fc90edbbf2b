// The crash guard: every background task runs inside one. An exception that
// escapes the task is logged with the guard's text, the exception's text and
// a stack trace, and ends only that task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orrery::rt {

// Runs fn; returns false when it threw.
bool Guard(std::string_view text, const std::function<void()>& fn);

// The current thread's stack, one frame per line.
std::string StackTrace();

}  // namespace orrery::rt
