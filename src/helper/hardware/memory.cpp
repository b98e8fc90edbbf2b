/*
 * Supplies the machine's total memory as a one-entry list. The first successful read goes into a
 * process-wide cache that later calls share, until the reset hook clears it.
 */
#include "hardware/memory.h"

#include "base/paths.h"
#include "base/text.h"
#include "hardware/cache.h"
#include "hardware/utils.h"

namespace orrery::hardware {
namespace {

OnceCache<std::vector<Memory>>& Cache() {
  static OnceCache<std::vector<Memory>> cache;
  return cache;
}

Result<std::vector<Memory>> ReadMemory() {
  auto values = ProcGetByKey(SystemPath("/proc/meminfo"), ":", {"MemTotal"}, false);
  if (!values) return Fail(std::move(values.error()));
  std::string_view total = (*values)["MemTotal"];
  // "24683548 kB" is cut to "24683548"; a value without a space, such as "1024", is kept whole
  // because find then returns npos.
  auto capacity = ParseDecimal(total.substr(0, total.find(' ')));
  if (!capacity) return Fail(std::move(capacity.error()));
  return std::vector<Memory>{Memory{*capacity}};
}

}  // namespace

Result<std::vector<Memory>> GetMemoryList() { return Cache().Get(ReadMemory); }

namespace internal {
void ResetMemoryCache() { Cache().Reset(); }
}  // namespace internal

}  // namespace orrery::hardware
