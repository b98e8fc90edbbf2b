// The desktop-entry reader behind the whitelist's translated names, and the
// upper-casing of the name's first character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/desktop_lang.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::WriteScratch("app.desktop", text);
  for (const auto& [key, value] : orrery::cloud::DecodeDeskTop(path)) {
    (void)key;
    (void)orrery::cloud::UpperFirst(value);
  }
  (void)orrery::cloud::UpperFirst(std::string(text));
  return 0;
}
