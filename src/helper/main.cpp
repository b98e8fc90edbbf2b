// orrery-sync-helper: the root helper on the system bus.
#include "app/helper_main.h"
#include "runtime/workers.h"

int main(int argc, char** argv) {
  orrery::runtime::LimitMallocArenas();
  return orrery::helper::Main(argc, argv);
}
