// UpYun listing bodies: the tab-separated records with their quoting, the
// name filter and the size and time fields. No input may crash, read out
// of bounds or throw; a parsed page holds only kept names under the
// directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/storage/upyun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the name part of the listed prefix.
  std::string_view name_prefix;
  if (!input.empty()) {
    const std::size_t len = static_cast<unsigned char>(input.front()) % 4;
    input.remove_prefix(1);
    name_prefix = input.substr(0, std::min(len, input.size()));
  }
  auto page = orrery::storage::ParseUpyunList(input, "dir/", name_prefix);
  if (page) {
    for (const auto& o : page->Objects) {
      if (!o.Key.starts_with(std::string("dir/").append(name_prefix))) std::abort();
    }
  }
  (void)orrery::storage::UpyunErrorText(input.substr(0, 10));
  return 0;
}
