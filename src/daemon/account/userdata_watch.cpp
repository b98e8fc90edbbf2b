/*
 * Turns PropertiesChanged signals on the session bus into login-state refreshes: a signal whose
 * changed map holds UserData runs the sync callback, if one was given, and then the account
 * service's NotifyLoginChange.
 */
#include "account/userdata_watch.h"

#include <mutex>
#include <vector>

#include "base/log.h"
#include "bus/service.h"

namespace orrery::account {

Result<> Monitor(std::function<void()> sync_notify, std::shared_ptr<OrreryID> account) {
  auto conn = bus::SessionBus();
  if (!conn) {
    LOG_ERROR("dbus_conn.SessionBus fail err={}", conn.error().Text());
    return Fail(conn.error());
  }
  auto rule = fmt::format("type='signal',interface='{}',member='PropertiesChanged'",
                          bus::kPropertiesInterface);
  auto watch =
      bus::WatchSignals(*conn, rule, 10, "common Monitor fail err=",
                        [sync_notify = std::move(sync_notify), account](const bus::Message& m) {
                          // The signal's arguments are the interface name, the changed properties
                          // and the invalidated names, so the map is argument 1; a shorter or
                          // differently typed message is dropped here.
                          auto changed = m.args.size() >= 2 ? m.args[1].AsMap() : std::nullopt;
                          if (!changed || !changed->contains("UserData")) return;
                          LOG_DEBUG("session user info update =========v={}", "(profile changed)");
                          if (sync_notify) sync_notify();
                          if (account) account->NotifyLoginChange();
                        });
  // Kept for the life of the process.
  static auto* mu = new std::mutex;
  static auto* keep = new std::vector<bus::SignalWatch>;
  std::lock_guard lock(*mu);
  if (watch) keep->push_back(std::move(*watch));
  return {};
}

}  // namespace orrery::account
