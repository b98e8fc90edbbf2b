/*
 * Builds the prototype list: one new record per settings module, held by shared pointer and filed
 * under the name the record reports for itself. Records are appended in the order the header
 * promises, so a new module needs both its include and its add line here.
 */
#include "sync/modules/modules.h"

#include "sync/modules/appearance/appearance.h"
#include "sync/modules/audio/audio.h"
#include "sync/modules/background/background.h"
#include "sync/modules/dock/dock.h"
#include "sync/modules/launcher/launcher.h"
#include "sync/modules/network/network.h"
#include "sync/modules/peripherals/peripherals.h"
#include "sync/modules/power/power.h"
#include "sync/modules/screenedge/screenedge.h"
#include "sync/modules/screensaver/screensaver.h"
#include "sync/modules/updater/updater.h"

namespace orrery::modules {

model::DataIFCList NewModulePrototypes(const std::string& home) {
  model::DataIFCList list;
  auto add = [&list](std::shared_ptr<model::DataIFC> p) {
    // Name is copied out first because p is moved in the call below, and the order in which
    // arguments are evaluated is unspecified.
    const std::string name(p->Name());
    list.Append(name, std::move(p));
  };
  add(std::make_shared<appearance::Data>());
  add(std::make_shared<background::Data>(home));
  add(std::make_shared<dock::Data>());
  add(std::make_shared<launcher::Data>());
  add(std::make_shared<network::Data>());
  add(std::make_shared<peripherals::Data>());
  add(std::make_shared<power::Data>());
  add(std::make_shared<screenedge::Data>());
  add(std::make_shared<screensaver::Data>());
  add(std::make_shared<audio::Data>());
  add(std::make_shared<updater::Data>());
  return list;
}

}  // namespace orrery::modules
