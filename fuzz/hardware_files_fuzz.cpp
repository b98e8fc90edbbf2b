// The helper's readers of kernel files and tool output: /proc/cpuinfo and
// /proc/meminfo (through the test root), a sysfs uevent file, and the card
// names in lspci -vmm and lsusb output.
//
// Input: the first byte picks the reader, the rest is the file or output.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "hardware/cache.h"
#include "hardware/cpu.h"
#include "hardware/memory.h"
#include "hardware/utils.h"
#include "scratch_file.h"

namespace hw = orrery::hardware;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::mkdir((fuzz::ScratchDir() + "/proc").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      fuzz::WriteScratch("proc/cpuinfo", text);
      hw::internal::ResetCPUCache();
      (void)hw::NewCPU();
      break;
    case 1:
      fuzz::WriteScratch("proc/meminfo", text);
      hw::internal::ResetMemoryCache();
      (void)hw::GetMemoryList();
      break;
    case 2: {
      const std::string path = fuzz::WriteScratch("uevent", text);
      (void)hw::NewUEvent(path);
      (void)hw::ProcGetByKey(path, "=", {"DRIVER", "PCI_ID", "PRODUCT"}, true);
      break;
    }
    case 3:
      (void)hw::LspciName(text);
      break;
    case 4:
      (void)hw::LsusbName(text);
      (void)orrery::ParseDecimal(text);
      break;
  }
  return 0;
}
