// The watcher of the cloud service's UserData property: every
// PropertiesChanged that carries UserData republishes the login state in the
// sync service (when given) and the account service. A profile change that
// is not a sign-in or sign-out (a new nickname, a renewal) reaches the
// account service's UserInfo only this way.
#pragma once

#include <functional>
#include <memory>

#include "account/orreryid.h"
#include "base/error.h"

namespace orrery::account {

// Takes the shared session bus ("dbus_conn.SessionBus fail err=" on failure)
// and starts the watcher for the life of the process. A failure to add the
// match goes unnoticed, as before: the watcher then sees nothing.
Result<> Monitor(std::function<void()> sync_notify, std::shared_ptr<OrreryID> account);

}  // namespace orrery::account
