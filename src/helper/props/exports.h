// Several interfaces served on one object path of one connection. The bus
// layer hands every call to a path to one handler; this table splits them
// by interface, so that the object's own methods (a method table of the
// bus framework), its Properties and its Introspectable interfaces can be
// exported one by one, each replacing an earlier export of the same
// interface.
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
#include "bus/service.h"

namespace orrery::helper::props {

// Answers one call to its interface; nullopt when the member is unknown.
// Runs on a worker thread; may block.
using InterfaceHandler = std::function<std::optional<bus::Reply>(const bus::Message& call)>;

// Admits a call or answers it: runs on the loop thread before any worker is
// taken and must not block. It calls admitted (at once or later, on the
// loop thread) for a call that goes ahead, and otherwise answers reply.
using CallGate = std::function<void(const bus::Message& call, const bus::Responder& reply,
                                    std::function<void()> admitted)>;

// Serves iface at path on conn with handler. The first export on a path
// registers the path with the connection.
Result<> ExportInterface(const bus::ConnPtr& conn, const std::string& path,
                         const std::string& iface, InterfaceHandler handler);

// Serves the methods of a method table as iface. Every handler runs on the
// worker that took the call (OnLoop marks change nothing here); a method
// with a Deferred answers when it sends. A call whose signature is not its
// method's is answered org.freedesktop.DBus.Error.InvalidArgs
// `Invalid arguments "<signature>" for <member>, want "<method's>"`. Two
// methods of one name are refused.
Result<> ExportMethods(const bus::ConnPtr& conn, const std::string& path, const std::string& iface,
                       bus::MethodTable methods);

// Every later call to path (any interface) passes gate first.
Result<> SetCallGate(const bus::ConnPtr& conn, const std::string& path, CallGate gate);

// Stops serving iface at path (the path stays registered).
void UnexportInterface(const bus::ConnPtr& conn, const std::string& path, const std::string& iface);

}  // namespace orrery::helper::props
