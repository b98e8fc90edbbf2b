/*
 * Finds the processor's name and count by running a table of key pairs over /proc/cpuinfo until
 * one of them parses. NewCPU asks the cache, which calls ReadCPU on a miss, and ReadCPU calls Try
 * once per table row.
 */
#include "hardware/cpu.h"
#include "base/text.h"

#include <limits>

#include "base/paths.h"
#include "hardware/cache.h"
#include "hardware/utils.h"

namespace orrery::hardware {
namespace {

OnceCache<CPU>& Cache() {
  static OnceCache<CPU> cache;
  return cache;
}

struct Attempt {
  const char* name_key;
  const char* count_key;
  bool count_is_last_index;  // count = last value + 1, reading the whole file
};

// The order decides the result, because rows two and three share a name key and the first row that
// parses wins.
constexpr Attempt kAttempts[] = {
    {"model name", "cpu cores", false},
    {"cpu model", "cpus detected", false},
    {"cpu model", "processor", true},
    {"Processor", "processor", true},
};

Result<CPU> Try(const std::string& file, const Attempt& a) {
  auto values = ProcGetByKey(file, ":", {a.name_key, a.count_key}, a.count_is_last_index);
  if (!values) return Fail(std::move(values.error()));
  auto count = ParseDecimal((*values)[a.count_key]);
  if (!count) return Fail(std::move(count.error()));
  // With processors numbered 0 to 7 the last value is 7, so the count is 8.
  std::int64_t n = *count + (a.count_is_last_index ? 1 : 0);
  // Checked in 64 bits, before the cast to int could change the value.
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    return Fail("processor count out of range");
  }
  return CPU{ToValidUTF8((*values)[a.name_key]), static_cast<int>(n)};
}

Result<CPU> ReadCPU() {
  const std::string file = SystemPath("/proc/cpuinfo");
  Error last("no processor description");
  for (const auto& a : kAttempts) {
    auto cpu = Try(file, a);
    if (cpu) return cpu;
    // Only the error of the last row tried reaches the caller.
    last = std::move(cpu.error());
  }
  return Fail(std::move(last));
}

}  // namespace

Result<CPU> NewCPU() { return Cache().Get(ReadCPU); }

namespace internal {
void ResetCPUCache() { Cache().Reset(); }
}  // namespace internal

}  // namespace orrery::hardware
