/*
 * Forwards requests to the helper service over one shared system-bus connection. Init must succeed
 * first; until then each request returns the uninitialized error without touching the bus. A
 * request copies the connection pointer under the lock, makes its call with the lock released,
 * then decodes the reply or passes the error on.
 */
#include "helperclient/helper_client.h"

#include <cstdlib>
#include <mutex>

#include "base/env.h"
#include "bus/connection.h"
#include "bus/hardware_codec.h"

namespace orrery::helperclient {
namespace {

std::mutex g_mu;
bus::ConnPtr g_conn;  // guarded by g_mu; empty until Init succeeds

// Returning a copy keeps the connection alive for the caller even if the global is reset
// meanwhile, and keeps slow calls from holding g_mu.
bus::ConnPtr Conn() {
  std::lock_guard lock(g_mu);
  return g_conn;
}

Result<bus::Message> CallHelper(const bus::ConnPtr& conn, const std::string& method,
                                std::vector<bus::Value> args) {
  return conn->Call(kHelperName, kHelperPath, kHelperInterface, method, std::move(args),
                    kHelperCallTimeout);
}

// A reply that arrives but does not hold a bool is an error too, so false always means the helper
// answered false.
Result<bool> CallBool(const std::string& method, std::vector<bus::Value> args) {
  auto conn = Conn();
  if (!conn) return tl::unexpected(ErrUninitialized());
  auto reply = CallHelper(conn, method, std::move(args));
  if (!reply) return tl::unexpected(reply.error());
  auto v = bus::ReadArgs<bool>(*reply);
  if (!v) return tl::unexpected(v.error());
  return std::get<0>(*v);
}

Result<> CallVoid(const std::string& method, std::vector<bus::Value> args) {
  auto conn = Conn();
  if (!conn) return tl::unexpected(ErrUninitialized());
  auto reply = CallHelper(conn, method, std::move(args));
  if (!reply) return tl::unexpected(reply.error());
  return {};
}

}  // namespace

const Error& ErrUninitialized() {
  static const Error kErr("uninitialized connection");
  return kErr;
}

Result<> Init() {
  env::InitEnv();
  // Held while connecting, so concurrent callers end up sharing one connection. A failure leaves
  // g_conn empty, and a later Init tries again; after a success, further calls return at once.
  std::lock_guard lock(g_mu);
  if (g_conn) return {};
  auto conn = bus::SystemBus();
  if (!conn) return tl::unexpected(conn.error());
  g_conn = *conn;
  return {};
}

Result<hardware::Hardware> GetHardware() {
  auto conn = Conn();
  if (!conn) return tl::unexpected(ErrUninitialized());
  auto reply = CallHelper(conn, "GetHardware", {});
  if (!reply) return tl::unexpected(reply.error());
  auto hw = bus::ReadArgs<hardware::Hardware>(*reply);
  if (!hw) return tl::unexpected(hw.error());
  hardware::Hardware out = std::get<0>(std::move(*hw));
  const char* user = std::getenv("USER");
  // Replaces whatever the reply held with this process's own USER. The null test is needed because
  // a string cannot be built from a null pointer.
  out.Username = user ? user : "";
  return out;
}

Result<> ConfirmPrivacy(const std::string& key) {
  return CallVoid("ConfirmPrivacy", {bus::Value(key)});
}

Result<bool> HasConfirmPrivacy(const std::string& key) {
  auto r = CallBool("HasConfirmPrivacy", {bus::Value(key)});
  return r;
}

Result<> EnableDeveloperMode(const std::vector<std::uint8_t>& data) {
  return CallVoid("EnableDeveloperMode", {bus::Value::Bytes(data)});
}

Result<bool> IsDeveloperMode() { return CallBool("IsDeveloperMode", {}); }

Result<std::string> NIMOID() {
  auto conn = Conn();
  if (!conn) return tl::unexpected(ErrUninitialized());
  // Calls the connection directly because CallHelper fixes the timeout to kHelperCallTimeout,
  // while this request uses the bus default.
  auto reply =
      conn->Call(kHelperName, kHelperPath, kHelperInterface, "NIMOID", {}, bus::kDefaultTimeout);
  if (!reply) return tl::unexpected(reply.error());
  auto v = bus::ReadArgs<std::string>(*reply);
  if (!v) return tl::unexpected(v.error());
  return std::get<0>(std::move(*v));
}

// Drops only the shared reference: a call in progress keeps its own copy, and new requests fail
// until Init runs again.
void ResetForTesting() {
  std::lock_guard lock(g_mu);
  g_conn.reset();
}

}  // namespace orrery::helperclient
