// The deadline a chain of storage requests runs under. A caller makes one
// context per operation (the sync manager's calls get 300 seconds); every
// request sent on its behalf is limited to the time that is left, and no
// request starts once it has run out.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"

namespace orrery::storage {

// Root cause of every failure caused by a context that ran out.
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline: each request is bounded by its own cap only.
  static Context Background() { return Context(); }
  static Context WithTimeout(Clock::duration timeout) { return Context(Clock::now() + timeout); }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }

  // The time limit of one request sent now: what is left of the deadline,
  // at most cap. Fails with ErrDeadlineExceeded once nothing is left.
  Result<std::chrono::milliseconds> RequestLimit(std::chrono::milliseconds cap) const {
    if (!deadline_) return cap;
    // Rounded up: a request that runs out of time ends at or after the
    // deadline, so the caller sees the context expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) return Fail(ErrDeadlineExceeded);
    return left < cap ? left : cap;
  }

 private:
  Context() = default;
  explicit Context(Clock::time_point deadline) : deadline_(deadline) {}
  std::optional<Clock::time_point> deadline_;
};

}  // namespace orrery::storage
