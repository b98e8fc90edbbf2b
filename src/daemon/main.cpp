// orrery-orreryid-daemon: the per-user session daemon.
#include "app/daemon_main.h"
#include "runtime/workers.h"

int main(int argc, char** argv) {
  orrery::runtime::LimitMallocArenas();
  orrery::daemon::Main(argc, argv);
}
