// The crash guard: every background task runs inside one. An exception that
// escapes the task is logged at error level as "<text><exception>,trace=<stack>"
// and ends only that task. Guard texts therefore end in "err=", e.g.
// "TaskDealing fail err=".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orrery::runtime {

// Runs fn; returns false when it threw.
bool Guard(std::string_view text, const std::function<void()>& fn);

// The current thread's stack, one frame per line.
std::string StackTrace();

}  // namespace orrery::runtime
