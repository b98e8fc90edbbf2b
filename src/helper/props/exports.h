// Several interfaces served on one object path of one connection. The bus
// layer hands every call to a path to one handler; this table splits them
// by interface, so that the object's own methods, its Properties and its
// Introspectable interfaces can be exported one by one, each replacing an
// earlier export of the same interface.
//
// A call without an interface goes to the first interface (by name) that
// knows the member. A call to an interface that is not exported is answered
// with org.freedesktop.DBus.Error.UnknownInterface, an unknown member of an
// exported interface with org.freedesktop.DBus.Error.UnknownMethod.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "bus/connection.h"

namespace orrery::helper::props {

// Answers one call to its interface; nullopt when the member is unknown.
// Runs on a worker thread; may block.
using InterfaceHandler = std::function<std::optional<bus::Reply>(const bus::Message& call)>;

// Serves iface at path on conn with handler. The first export on a path
// registers the path with the connection.
Result<> ExportInterface(const bus::ConnPtr& conn, const std::string& path,
                         const std::string& iface, InterfaceHandler handler);

// Stops serving iface at path (the path stays registered).
void UnexportInterface(const bus::ConnPtr& conn, const std::string& path, const std::string& iface);

}  // namespace orrery::helper::props
