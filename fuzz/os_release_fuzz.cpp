// The release file's reader and the OS name built from its sections.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hardware/os_release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sections = orrery::hardware::ParseRelease(text);
  (void)orrery::hardware::OSName(sections);
  return 0;
}
