// orrery-orreryid-daemon: the per-user session daemon.
#include "app/daemon_main.h"

int main(int argc, char** argv) { orrery::daemon::Main(argc, argv); }
