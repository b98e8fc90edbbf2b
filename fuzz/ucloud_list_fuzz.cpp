// UCloud listing answers: JSON with members matched without regard to
// case, 64-bit sizes and times. No input may crash, recurse without bound
// or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sync/storage/ucloud.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)orrery::storage::ParseUcloudList(body);
  return 0;
}
