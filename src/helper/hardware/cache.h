// Per-process caches of the readers whose facts do not change while the
// machine runs (firmware, processor, memory) and of the machine identifier.
// A cache is filled by the first successful read and never refreshed; a
// failed read is tried again on the next call.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace orrery::hardware {

template <typename T>
class OnceCache {
 public:
  // Returns the cached value, or runs fill and caches its value when keep()
  // accepts it. The lock is held while fill runs, so concurrent first
  // callers read the machine once.
  template <typename Fill, typename Keep>
  Result<T> Get(Fill&& fill, Keep&& keep) {
    std::lock_guard lock(mu_);
    if (value_) return *value_;
    Result<T> r = std::forward<Fill>(fill)();
    if (r && keep(*r)) value_ = *r;
    return r;
  }
  template <typename Fill>
  Result<T> Get(Fill&& fill) {
    return Get(std::forward<Fill>(fill), [](const T&) { return true; });
  }

  void Reset() {
    std::lock_guard lock(mu_);
    value_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
};

// Empties every cache, so that the next calls read the machine again. For
// tests and benchmarks; the programs never call it.
void ResetCaches();

namespace internal {
void ResetDMICache();
void ResetCPUCache();
void ResetMemoryCache();
void ResetMachineIDCache();
}  // namespace internal

}  // namespace orrery::hardware
