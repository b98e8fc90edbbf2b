// The processor as /proc/cpuinfo describes it.
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::hardware {

struct CPU {
  std::string Name;  // model name
  int Processors = 0;

  bool operator==(const CPU&) const = default;
};

// Tries the key pairs that the kernel's architectures use, in order:
// "model name" with "cpu cores"; "cpu model" with "cpus detected"; "cpu
// model" with the last "processor" + 1; "Processor" with the last
// "processor" + 1. Fails when none gives a name and a decimal count. Cached
// once it succeeds.
Result<CPU> NewCPU();

}  // namespace orrery::hardware
