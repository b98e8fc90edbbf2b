// Total memory as /proc/meminfo reports it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace orrery::hardware {

struct Memory {
  std::int64_t Capacity = 0;  // kB

  bool operator==(const Memory&) const = default;
};

// One entry: MemTotal, read up to its first space as a decimal number.
// Cached once it succeeds.
Result<std::vector<Memory>> GetMemoryList();

}  // namespace orrery::hardware
