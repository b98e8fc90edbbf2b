// A real gnome-keyring-daemon (secrets component only) on a private session
// bus, for tests of everything that stores secrets in the user's keyring.
//
// Start() brings up a fresh dbus-daemon, points DBUS_SESSION_BUS_ADDRESS of
// the test process at it (for the fixture's lifetime), and starts the keyring
// with a fresh HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR, unlocked with the
// password kPassword, so it has an unlocked "login" collection that the
// "default" alias points to. The keyring daemonizes; the fixture finds its
// PID on the bus, makes the test process the reaper of orphans so it can wait
// for it, and stops it (and then the bus) on destruction, also when the test
// failed.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "private_bus.h"
#include "test_util.h"

namespace orrery::test {

class Keyring {
 public:
  static constexpr const char* kPassword = "pw";
  static constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

  // Throws when the keyring does not come up.
  static std::unique_ptr<Keyring> Start();
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& BusAddress() const { return bus_->Address(); }
  // Environment for a child process that should use this keyring (the bus
  // address and the keyring's scratch home).
  std::map<std::string, std::string> ChildEnv() const;

  // Locks / unlocks the login collection (the unlock uses gnome-keyring's
  // master-password interface, so no prompt is involved).
  void Lock();
  void Unlock();
  // Deletes the login collection and makes a new collection (unlocked, with
  // the same password) the target of the "default" alias; returns its path.
  std::string ReplaceLoginWithDefaultCollection();
  // SIGSTOP / SIGCONT: a keyring that does not answer, and again one that does.
  void Stop();
  void Continue();
  // Ends the keyring: from now on there is no Secret Service on the bus.
  void Kill();

  // Helpers that act as another client of the same keyring.
  // `secret-tool store service S username U` with the given secret.
  void StoreWithSecretTool(const std::string& service, const std::string& user,
                           const std::string& secret);
  // Object paths of all items (locked ones too) whose attributes include attrs.
  std::vector<std::string> SearchItems(const std::map<std::string, std::string>& attrs);
  std::string ItemLabel(const std::string& item_path);
  std::map<std::string, std::string> ItemAttributes(const std::string& item_path);

 private:
  Keyring() = default;
  void StopDaemon();

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ScopedEnv> bus_env_;
  TempDir home_;
  pid_t pid_ = -1;
};

}  // namespace orrery::test
