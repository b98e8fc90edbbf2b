// The settings file: the INI reader (with and without list keys) and the
// cloud service's settings record built from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orrery::ini::Parse(text);
  (void)orrery::ini::Parse(text, {"CheckShellAllowList"});
  (void)orrery::config::ParseTernCloudConf(std::string(text));
  return 0;
}
