#include "props/exports.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace orrery::helper::props {
namespace {

struct PathTable {
  std::mutex mu;
  std::map<std::string, InterfaceHandler> handlers;  // guarded by mu
};

struct Registration {
  std::weak_ptr<bus::Connection> conn;
  std::shared_ptr<PathTable> table;
  bus::Slot slot;
};

std::mutex g_mu;
// Keyed by connection and path; entries whose connection is gone are
// replaced when the same address comes back.
std::map<std::pair<const bus::Connection*, std::string>, Registration>& Registry() {
  static auto* r = new std::map<std::pair<const bus::Connection*, std::string>, Registration>;
  return *r;
}

bus::Reply Dispatch(const std::shared_ptr<PathTable>& table, const bus::Message& call) {
  std::map<std::string, InterfaceHandler> handlers;
  {
    std::lock_guard lock(table->mu);
    handlers = table->handlers;
  }
  if (call.interface.empty()) {
    for (const auto& [name, handler] : handlers) {
      if (auto reply = handler(call)) return std::move(*reply);
    }
    return bus::Reply::Err(bus::kErrUnknownMethod, "Unknown method " + call.member);
  }
  auto it = handlers.find(call.interface);
  if (it == handlers.end()) {
    return bus::Reply::Err(bus::kErrUnknownInterface, "Unknown interface " + call.interface);
  }
  if (auto reply = it->second(call)) return std::move(*reply);
  return bus::Reply::Err(bus::kErrUnknownMethod,
                         "Unknown method " + call.member + " or interface " + call.interface + ".");
}

}  // namespace

Result<> ExportInterface(const bus::ConnPtr& conn, const std::string& path,
                         const std::string& iface, InterfaceHandler handler) {
  if (!conn) return Fail("no connection");
  std::lock_guard lock(g_mu);
  auto key = std::make_pair(conn.get(), path);
  auto& reg = Registry();
  auto it = reg.find(key);
  if (it != reg.end() && it->second.conn.lock() != conn) {
    reg.erase(it);
    it = reg.end();
  }
  if (it == reg.end()) {
    auto table = std::make_shared<PathTable>();
    auto slot =
        conn->AddObject(path, [table](const bus::Message& call) { return Dispatch(table, call); });
    if (!slot) return tl::unexpected(slot.error());
    it = reg.emplace(key, Registration{conn, table, std::move(*slot)}).first;
  }
  std::lock_guard table_lock(it->second.table->mu);
  it->second.table->handlers[iface] = std::move(handler);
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
