// The bus side of the Helper: its methods, its properties and its
// introspection document at /com/orrery/sync/Helper, and its name.
#pragma once

#include <memory>
#include <string>

#include "app/helper.h"
#include "base/error.h"

namespace orrery::helper {

// The document Introspect answers: node name "com.orrery.sync.Helper", the
// helper interface (methods by name, arguments by type and direction only,
// the DeveloperMode property) and org.freedesktop.DBus.Properties.
std::string IntrospectionXML(props::Property& property);

// Exports the object, its properties and its introspection document, then
// takes the name (do-not-queue). Each failure is logged and returned; a
// failed export of the properties ends the process.
Result<> setupDBus(const std::shared_ptr<Helper>& helper);

}  // namespace orrery::helper
