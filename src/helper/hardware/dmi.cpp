/*
 * Collects the firmware's identification texts into one DMI record and judges whether they
 * identify the machine. GetDMI serves the cached record or has ReadDMI fill it file by file;
 * DMIValid then applies Usable to the four product fields only, so board and BIOS values play no
 * part in the verdict.
 */
#include "hardware/dmi.h"

#include <array>
#include <utility>

#include "base/paths.h"
#include "base/text.h"
#include "hardware/cache.h"
#include "hardware/utils.h"

namespace orrery::hardware {
namespace {

OnceCache<DMI>& Cache() {
  static OnceCache<DMI> cache;
  return cache;
}

Result<DMI> ReadDMI() {
  DMI dmi;
  // Each file name is paired with the member it fills. The pointers refer to the local dmi above,
  // so the table must not outlive it.
  const std::array<std::pair<const char*, std::string*>, 12> files = {{
      {"bios_vendor", &dmi.BiosVendor},
      {"bios_version", &dmi.BiosVersion},
      {"bios_date", &dmi.BiosDate},
      {"board_name", &dmi.BoardName},
      {"board_serial", &dmi.BoardSerial},
      {"board_vendor", &dmi.BoardVendor},
      {"board_version", &dmi.BoardVersion},
      {"product_name", &dmi.ProductName},
      {"product_family", &dmi.ProductFamily},
      {"product_serial", &dmi.ProductSerial},
      {"product_uuid", &dmi.ProductUUID},
      {"product_version", &dmi.ProductVersion},
  }};
  const std::string dir = SystemPath("/sys/class/dmi/id");
  bool any = false;
  for (const auto& [name, field] : files) {
    auto content = ReadFileContent(dir + "/" + name);
    if (!content) continue;
    // Set by a successful read, whatever the content, so files that are present but blank still
    // give a record.
    any = true;
    *field = ToValidUTF8(*content);
  }
  if (!any) return Fail("get dmi failure");
  return dmi;
}

bool Usable(const std::string& value) {
  if (value.empty()) return false;
  // Lowering first makes "None" and "NULL" count as placeholders too. The whole value is compared,
  // so a longer text containing "none" stays usable.
  const std::string v = Lower(value);
  return v != "unknown" && v != "none" && v != "null";
}

}  // namespace

Result<DMI> GetDMI() { return Cache().Get(ReadDMI); }

bool DMIValid(const DMI& dmi) {
  return Usable(dmi.ProductUUID) && Usable(dmi.ProductSerial) && Usable(dmi.ProductFamily) &&
         Usable(dmi.ProductName);
}

namespace internal {
void ResetDMICache() { Cache().Reset(); }
}  // namespace internal

}  // namespace orrery::hardware
