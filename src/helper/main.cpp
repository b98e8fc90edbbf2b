// orrery-sync-helper: the root helper on the system bus.
#include "app/helper_main.h"

int main(int argc, char** argv) { return orrery::helper::Main(argc, argv); }
