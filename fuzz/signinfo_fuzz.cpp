// The signed authorisation's decoder: a self-describing stream read from
// untrusted bytes (type descriptions, lengths, counts, nesting). A blob that
// decodes must also survive the subject lookups and range cuts of the check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signinfo/signinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace si = orrery::helper::signinfo;
  auto info = si::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info || !info->header) return 0;
  for (const char* name : {"certificate", "signature"}) {
    if (const auto* subject = info->header->Subjects.Get(name)) {
      if (auto part = si::Cut(info->Body, *subject); part && part->size() > info->Body.size())
        __builtin_trap();
    }
  }
  return 0;
}
