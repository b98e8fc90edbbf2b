/*
 * Keeps one handler table per connection and object path, filled by exports and read by incoming
 * calls. Export and SetCallGate find or create the table under g_mu, then change it under the
 * table's own mutex. A call comes in through Serve on the loop thread, passes the gate if one is
 * set, and moves to a worker, where Dispatch picks the handler and answers with an error when none
 * takes the call. Gates and handlers run with neither mutex held.
 */
#include "props/exports.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/workers.h"

namespace orrery::helper::props {
namespace {

// Answers one call to its interface: false when the member is unknown
// (reply untouched), else the call is reply's, answered now or later.
using DeferringHandler = std::function<bool(const bus::Message& call, const bus::Responder& reply)>;

// Shared by the registry, the bus callback and the calls under way, so a call keeps its table even
// when the registry entry is erased meanwhile.
struct PathTable {
  std::mutex mu;
  std::map<std::string, DeferringHandler> handlers;  // guarded by mu
  std::shared_ptr<const CallGate> gate;              // guarded by mu
};

// conn is weak so that the registry does not keep a connection alive, and so that a new connection
// at a reused address can be told from the old one.
struct Registration {
  std::weak_ptr<bus::Connection> conn;
  std::shared_ptr<PathTable> table;
  bus::Slot slot;
};

// Guards Registry(). Where both are needed it is taken before a table's mu; keep that order, or
// two threads can deadlock.
std::mutex g_mu;
// Keyed by connection and path; entries whose connection is gone are
// replaced when the same address comes back.
std::map<std::pair<const bus::Connection*, std::string>, Registration>& Registry() {
  // Never deleted, so the map stays usable for threads still running while static objects are
  // destroyed at exit.
  static auto* r = new std::map<std::pair<const bus::Connection*, std::string>, Registration>;
  return *r;
}

// On a worker.
void Dispatch(const std::shared_ptr<PathTable>& table, const bus::Message& call,
              const bus::Responder& reply) {
  // Handlers run from a copy because they may block, and the loop thread needs mu for the next
  // call. A call that has taken its copy can still reach a handler unexported since.
  std::map<std::string, DeferringHandler> handlers;
  {
    std::lock_guard lock(table->mu);
    handlers = table->handlers;
  }
  if (call.interface.empty()) {
    for (const auto& [name, handler] : handlers) {
      // Trying the next handler works because one that returns false has not touched reply. A
      // method table returns true even for a wrong signature, so the search ends at the first
      // interface that has the member.
      if (handler(call, reply)) return;
    }
    return reply.Send(bus::Reply::Err(bus::kErrUnknownMethod, "Unknown method " + call.member));
  }
  auto it = handlers.find(call.interface);
  if (it == handlers.end()) {
    return reply.Send(
        bus::Reply::Err(bus::kErrUnknownInterface, "Unknown interface " + call.interface));
  }
  if (it->second(call, reply)) return;
  reply.Send(bus::Reply::Err(bus::kErrUnknownMethod, "Unknown method " + call.member +
                                                         " or interface " + call.interface + "."));
}

// On the loop thread: the gate, then a worker.
void Serve(const std::shared_ptr<PathTable>& table, bus::Message call, bus::Responder reply) {
  std::shared_ptr<const CallGate> gate;
  {
    // Taken only for as long as a pointer copy, by the loop and by exports.
    std::lock_guard lock(table->mu);
    gate = table->gate;
  }
  // The gate may admit the call after Serve has returned, so the message is shared with admitted.
  // The local pointer keeps the reference given to the gate valid after admitted is moved.
  auto shared = std::make_shared<const bus::Message>(std::move(call));
  auto admitted = [table, shared, reply] {
    runtime::Go("bus method fail err=",
                [table, shared, reply] { Dispatch(table, *shared, reply); });
  };
  if (!gate) return admitted();
  (*gate)(*shared, reply, std::move(admitted));
}

// The registration of path on conn, made on first use. REQUIRES: g_mu held.
Result<std::shared_ptr<PathTable>> TableOf(const bus::ConnPtr& conn, const std::string& path) {
  auto key = std::make_pair(conn.get(), path);
  auto& reg = Registry();
  auto it = reg.find(key);
  // The key holds a bare address. If the stored connection is gone or another one, the entry
  // belongs to an earlier connection and its handlers must not carry over.
  if (it != reg.end() && it->second.conn.lock() != conn) {
    reg.erase(it);
    it = reg.end();
  }
  if (it == reg.end()) {
    auto table = std::make_shared<PathTable>();
    auto slot = conn->AddDeferredObject(path, [table](bus::Message call, bus::Responder reply) {
      Serve(table, std::move(call), std::move(reply));
    });
    // Nothing is stored on failure, so the next export on this path tries to register again.
    if (!slot) return tl::unexpected(slot.error());
    it = reg.emplace(key, Registration{conn, table, std::move(*slot)}).first;
  }
  return it->second.table;
}

Result<> Export(const bus::ConnPtr& conn, const std::string& path, const std::string& iface,
                DeferringHandler handler) {
  if (!conn) return Fail("no connection");
  std::lock_guard lock(g_mu);
  auto table = TableOf(conn, path);
  if (!table) return tl::unexpected(table.error());
  std::lock_guard table_lock((*table)->mu);
  (*table)->handlers[iface] = std::move(handler);
  return {};
}

}  // namespace

Result<> ExportInterface(const bus::ConnPtr& conn, const std::string& path,
                         const std::string& iface, InterfaceHandler handler) {
  return Export(
      conn, path, iface,
      [handler = std::move(handler)](const bus::Message& call, const bus::Responder& reply) {
        auto answer = handler(call);
        if (!answer) return false;
        reply.Send(std::move(*answer));
        return true;
      });
}

Result<> ExportMethods(const bus::ConnPtr& conn, const std::string& path, const std::string& iface,
                       bus::MethodTable methods) {
  // Dispatch copies the handler map for each call; behind a shared pointer the method table is not
  // copied with it.
  auto by_name = std::make_shared<std::map<std::string, bus::MethodSpec>>();
  for (auto& m : methods) {
    // Copied first, since m is moved from on the next line and the error text still needs the
    // name.
    const std::string name = m.name;
    if (!by_name->emplace(name, std::move(m)).second)
      return Fail("method \"" + name + "\" exported twice");
  }
  return Export(
      conn, path, iface, [by_name](const bus::Message& call, const bus::Responder& reply) {
        auto it = by_name->find(call.member);
        if (it == by_name->end()) return false;
        const bus::MethodSpec& m = it->second;
        if (call.signature != m.in_sig) {
          reply.Send(bus::Reply::Err(bus::kErrInvalidArgs, "Invalid arguments \"" + call.signature +
                                                               "\" for " + call.member +
                                                               ", want \"" + m.in_sig + "\""));
        } else if (m.invoke_deferred) {
          // The answer may still be pending when this returns. The true below tells Dispatch that
          // the call is taken, so no error is sent besides it.
          m.invoke_deferred(call, reply);
        } else {
          reply.Send(m.invoke(call));
        }
        return true;
      });
}

// Registers the path if nothing is exported there yet, so a gate can be in place before the first
// interface is.
Result<> SetCallGate(const bus::ConnPtr& conn, const std::string& path, CallGate gate) {
  if (!conn) return Fail("no connection");
  std::lock_guard lock(g_mu);
  auto table = TableOf(conn, path);
  if (!table) return tl::unexpected(table.error());
  std::lock_guard table_lock((*table)->mu);
  (*table)->gate = std::make_shared<const CallGate>(std::move(gate));
  return {};
}

void UnexportInterface(const bus::ConnPtr& conn, const std::string& path,
                       const std::string& iface) {
  std::lock_guard lock(g_mu);
  auto it = Registry().find(std::make_pair(conn.get(), path));
  if (it == Registry().end() || it->second.conn.lock() != conn) return;
  std::lock_guard table_lock(it->second.table->mu);
  it->second.table->handlers.erase(iface);
}

}  // namespace orrery::helper::props
