// The bus side of the Helper: its methods, its properties and its
// introspection document at /com/orrery/sync/Helper, and its name.
#pragma once

#include <memory>

#include "app/helper.h"
#include "base/error.h"

namespace orrery::helper {

// Exports the object, its properties and its introspection document, then
// takes the name (do-not-queue). Each failure is logged and returned; a
// failed export of the properties ends the process. The helper must be
// kept for the process.
Result<> setupDBus(const std::shared_ptr<Helper>& helper);

}  // namespace orrery::helper
