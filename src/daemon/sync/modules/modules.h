// The supported settings modules.
#pragma once

#include <string>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules {

// One empty record of every supported module, in the order the manager
// creates its prototypes: appearance, background, dock, launcher, network,
// peripherals, power, screen_edge, screensaver, audio, updater. home is the
// process's HOME, below which the wallpaper module writes downloads.
model::DataIFCList NewModulePrototypes(const std::string& home);

}  // namespace orrery::modules
