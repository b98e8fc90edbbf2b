/*
 * Runs a keyring daemon on its own session bus and drives it over D-Bus as an outside client
 * would. Start() builds the pieces in order of need: bus, environment, scratch directories,
 * daemon, and last the daemon's PID, which the bus reports. The methods that talk to the keyring
 * open a short-lived connection of their own, so no bus connection is kept between calls.
 * Stopping, resuming and ending the daemon go through pid_ instead, where -1 means there is
 * nothing to signal. Failed D-Bus calls surface as exceptions through Check(), except in the
 * polling helper NameHasOwner().
 */
#include "keyring_fixture.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace orrery::test {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kInternalIface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// Flushes before closing, so a message still queued on the connection is written out before the
// last reference goes.
struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd_bus_error with cleanup.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// sd-bus reports failure as a negative errno, hence the sign flip for strerror. Zero and positive
// results pass, which matters for calls that return 0 or 1 on success.
void Check(int r, const char* what) {
  if (r < 0)
    throw std::runtime_error(fmt::format("keyring fixture: {}: {}", what, std::strerror(-r)));
}

// For method calls: the peer's own error message says more than the errno it was mapped to, so it
// wins when present.
void Check(int r, const char* what, const BusError& err) {
  if (r < 0) {
    throw std::runtime_error(fmt::format("keyring fixture: {}: {}", what,
                                         err.e.message ? err.e.message : std::strerror(-r)));
  }
}

// Connects to the given address rather than to the default session bus. The raw pointer goes into
// BusPtr before the next check, so a throw in a later step still releases it.
BusPtr Open(const std::string& address) {
  sd_bus* raw = nullptr;
  Check(sd_bus_new(&raw), "sd_bus_new");
  BusPtr bus(raw);
  Check(sd_bus_set_address(bus.get(), address.c_str()), "set address");
  // Makes sd-bus register with the bus driver (Hello) on start. Without it the connection would be
  // treated as a direct peer link, with no unique name and no routing to well-known names.
  Check(sd_bus_set_bus_client(bus.get(), 1), "set bus client");
  Check(sd_bus_start(bus.get()), "connect");
  return bus;
}

// Used as a polling condition, so a failed call reads as "no owner" and the poll goes on instead
// of throwing.
bool NameHasOwner(sd_bus* bus, const char* name) {
  BusError err;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &err.e, &raw, "s", name) < 0) {
    return false;
  }
  MessagePtr reply(raw);
  // sd-bus stores a D-Bus boolean in an int; a C++ bool here would be too small for what it
  // writes.
  int owned = 0;
  Check(sd_bus_message_read(reply.get(), "b", &owned), "read NameHasOwner");
  return owned != 0;
}

// Sends m and blocks for the reply. The timeout of 0 selects the sd-bus default, so a keyring
// halted by Stop() ends in an exception and not in an endless wait.
MessagePtr Call(sd_bus* bus, sd_bus_message* m, const char* what) {
  BusError err;
  sd_bus_message* raw = nullptr;
  Check(sd_bus_call(bus, m, 0, &err.e, &raw), what, err);
  return MessagePtr(raw);
}

MessagePtr NewCall(sd_bus* bus, const char* path, const char* iface, const char* member) {
  sd_bus_message* raw = nullptr;
  Check(sd_bus_message_new_method_call(bus, &raw, kSecrets, path, iface, member), "new call");
  return MessagePtr(raw);
}

}  // namespace

std::unique_ptr<Keyring> Keyring::Start() {
  // The keyring daemonizes; as reaper of orphans this process can wait for
  // it after stopping it, so no zombie is left behind.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Owned from the first step, so a throw further down runs the destructor and takes the bus and
  // the environment change back.
  std::unique_ptr<Keyring> k(new Keyring);
  k->bus_ = PrivateBus::Start(PrivateBus::Kind::kSession);
  k->bus_env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", k->bus_->Address());
  const std::string runtime = k->home_.path() + "/run";
  // The placeholder files bring the two directories into being; the runtime directory has to exist
  // before its mode is narrowed to the owner.
  k->home_.Write("run/.keep", "");
  k->home_.Write("data/.keep", "");
  ::chmod(runtime.c_str(), 0700);

  Process::Options o;
  // The daemon reads the unlock password from standard input up to its end. printf %s adds no
  // newline, which would otherwise become part of the password, and passing it by environment
  // keeps it out of the argument list.
  o.argv = {"/bin/sh", "-c",
            "printf %s \"$ORRERY_KEYRING_PW\" | exec gnome-keyring-daemon --daemonize --unlock "
            "--components=secrets"};
  o.env = k->ChildEnv();
  o.env["ORRERY_KEYRING_PW"] = kPassword;
  // Variables inherited from the desktop session running the tests could refer to that session's
  // own keyring or agent.
  o.unset_env = {"GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"};
  o.output_file = k->home_.path() + "/gnome-keyring.log";
  Process starter(std::move(o));
  // Waits for the launching process only. With --daemonize it exits once the daemon has detached,
  // so status 0 does not yet prove that the service is on the bus; the name check below does.
  auto status = starter.Wait(std::chrono::seconds(20));
  if (status != 0)
    throw std::runtime_error("gnome-keyring-daemon did not start: " + starter.Output());

  BusPtr bus = Open(k->bus_->Address());
  if (!WaitUntil([&] { return NameHasOwner(bus.get(), kSecrets); }, std::chrono::seconds(10))) {
    throw std::runtime_error("gnome-keyring-daemon did not take its name: " + starter.Output());
  }
  // The shell's PID is of no use, as the daemon has forked away from it. The bus knows which
  // process owns the name.
  BusError err;
  sd_bus_message* raw = nullptr;
  Check(sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID", &err.e, &raw, "s",
                           kSecrets),
        "GetConnectionUnixProcessID", err);
  MessagePtr reply(raw);
  uint32_t pid = 0;
  Check(sd_bus_message_read(reply.get(), "u", &pid), "read pid");
  k->pid_ = static_cast<pid_t>(pid);
  return k;
}

// The daemon goes first, while its bus is still up, and the bus before home_, which as a member is
// destroyed after this body. Exceptions are swallowed because one leaving a destructor would
// terminate the test program.
Keyring::~Keyring() {
  try {
    StopDaemon();
  } catch (...) {
  }
  bus_.reset();
  bus_env_.reset();
}

// The daemon itself is started with this map too, so clients given it share its bus and
// directories.
std::map<std::string, std::string> Keyring::ChildEnv() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
          {"HOME", home_.path()},
          {"XDG_DATA_HOME", home_.path() + "/data"},
          {"XDG_RUNTIME_DIR", home_.path() + "/run"}};
}

void Keyring::StopDaemon() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  // Cleared before the signals, so a second call, such as the destructor after Kill(), returns at
  // once and cannot hit a reused PID. SIGCONT comes first because a process halted by Stop() would
  // leave SIGTERM pending.
  pid_ = -1;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  // waitpid gives 0 while the child still runs, and its PID once it has ended and been reaped.
  auto gone = [pid] {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return true;
    // Not our child after all (no subreaper support): wait until it is gone.
    return r < 0 && errno == ECHILD && ::kill(pid, 0) < 0 && errno == ESRCH;
  };
  // Five seconds for an orderly exit, then SIGKILL and up to five more to reap it: ten at most.
  if (!WaitUntil(gone, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    WaitUntil(gone, std::chrono::seconds(5));
  }
}

void Keyring::Lock() {
  BusPtr bus = Open(bus_->Address());
  auto m = NewCall(bus.get(), kServicePath, kServiceIface, "Lock");
  // "ao" takes a count before its elements: here one object path.
  Check(sd_bus_message_append(m.get(), "ao", 1, kLoginCollection), "append Lock");
  Call(bus.get(), m.get(), "Lock");
}

// Opens a transfer session, then sends the password as a secret that names it. Both calls must
// share one connection, since the service ties a session to the client that opened it.
void Keyring::Unlock() {
  BusPtr bus = Open(bus_->Address());
  // A "plain" transfer session carries the master password as is.
  auto open = NewCall(bus.get(), kServicePath, kServiceIface, "OpenSession");
  Check(sd_bus_message_append(open.get(), "sv", "plain", "s", ""), "append OpenSession");
  auto opened = Call(bus.get(), open.get(), "OpenSession");
  // The reply is a variant followed by the session path. Reading is sequential, so the variant has
  // to be stepped over first.
  Check(sd_bus_message_skip(opened.get(), "v"), "skip output");
  const char* session = nullptr;
  Check(sd_bus_message_read(opened.get(), "o", &session), "read session");
  // The pointer leads into the reply's memory; the copy does not depend on how long that message
  // lives.
  const std::string session_path = session;

  auto m = NewCall(bus.get(), kServicePath, kInternalIface, "UnlockWithMasterPassword");
  Check(sd_bus_message_append(m.get(), "o", kLoginCollection), "append collection");
  // A Secret struct: session, parameters, value, content type. The appends below must keep this
  // order, as sd-bus checks each against the signature.
  Check(sd_bus_message_open_container(m.get(), 'r', "oayays"), "open secret");
  Check(sd_bus_message_append(m.get(), "o", session_path.c_str()), "append session");
  Check(sd_bus_message_append_array(m.get(), 'y', "", 0), "append parameters");
  // Bytes without the terminating NUL: "pw" goes out as 2 bytes.
  Check(sd_bus_message_append_array(m.get(), 'y', kPassword, std::strlen(kPassword)),
        "append password");
  Check(sd_bus_message_append(m.get(), "s", "text/plain"), "append content type");
  Check(sd_bus_message_close_container(m.get()), "close secret");
  Call(bus.get(), m.get(), "UnlockWithMasterPassword");
}

// Delete, create, then alias: the alias needs the path that the create call returns. Afterwards
// kLoginCollection names a collection that is gone, so Lock() and Unlock(), which use that fixed
// path, no longer apply.
std::string Keyring::ReplaceLoginWithDefaultCollection() {
  BusPtr bus = Open(bus_->Address());
  auto del = NewCall(bus.get(), kLoginCollection, "org.freedesktop.Secret.Collection", "Delete");
  Call(bus.get(), del.get(), "Delete login collection");

  auto open = NewCall(bus.get(), kServicePath, kServiceIface, "OpenSession");
  Check(sd_bus_message_append(open.get(), "sv", "plain", "s", ""), "append OpenSession");
  auto opened = Call(bus.get(), open.get(), "OpenSession");
  Check(sd_bus_message_skip(opened.get(), "v"), "skip output");
  const char* session = nullptr;
  Check(sd_bus_message_read(opened.get(), "o", &session), "read session");
  const std::string session_path = session;

  auto m = NewCall(bus.get(), kServicePath, kInternalIface, "CreateWithMasterPassword");
  // One dictionary entry: the property name as key, and a variant holding the string "Other" as
  // the label.
  Check(sd_bus_message_append(m.get(), "a{sv}", 1, "org.freedesktop.Secret.Collection.Label", "s",
                              "Other"),
        "append properties");
  Check(sd_bus_message_open_container(m.get(), 'r', "oayays"), "open secret");
  Check(sd_bus_message_append(m.get(), "o", session_path.c_str()), "append session");
  Check(sd_bus_message_append_array(m.get(), 'y', "", 0), "append parameters");
  Check(sd_bus_message_append_array(m.get(), 'y', kPassword, std::strlen(kPassword)),
        "append password");
  Check(sd_bus_message_append(m.get(), "s", "text/plain"), "append content type");
  Check(sd_bus_message_close_container(m.get()), "close secret");
  auto created = Call(bus.get(), m.get(), "CreateWithMasterPassword");
  const char* path = nullptr;
  Check(sd_bus_message_read(created.get(), "o", &path), "read collection");
  const std::string collection = path;

  // Clients that ask for the default collection reach the new one only from here on.
  auto alias = NewCall(bus.get(), kServicePath, kServiceIface, "SetAlias");
  Check(sd_bus_message_append(alias.get(), "so", "default", collection.c_str()), "append SetAlias");
  Call(bus.get(), alias.get(), "SetAlias");
  return collection;
}

void Keyring::Stop() {
  // The guard matters: kill() with -1 would signal every process this user may signal, and pid_ is
  // -1 once the daemon has been stopped.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Keyring::Continue() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// The bus stays up, so clients find a working bus on which nobody owns the secrets name.
void Keyring::Kill() {
  StopDaemon();
  // The name is released once the bus notices the closed connection.
  BusPtr bus = Open(bus_->Address());
  WaitUntil([&] { return !NameHasOwner(bus.get(), kSecrets); }, std::chrono::seconds(5));
}

void Keyring::StoreWithSecretTool(const std::string& service, const std::string& user,
                                  const std::string& secret) {
  Process::Options o;
  // The values travel as environment variables, so quotes, spaces or dollar signs in them need no
  // shell escaping. secret-tool takes the secret from standard input.
  o.argv = {"/bin/sh", "-c",
            "printf %s \"$ORRERY_SECRET\" | secret-tool store --label=\"stored by another client\" "
            "service \"$ORRERY_SERVICE\" username \"$ORRERY_USER\""};
  o.env = ChildEnv();
  o.env["ORRERY_SECRET"] = secret;
  o.env["ORRERY_SERVICE"] = service;
  o.env["ORRERY_USER"] = user;
  Process p(std::move(o));
  if (p.Wait(std::chrono::seconds(10)) != 0)
    throw std::runtime_error("secret-tool store failed: " + p.Output());
}

std::vector<std::string> Keyring::SearchItems(const std::map<std::string, std::string>& attrs) {
  BusPtr bus = Open(bus_->Address());
  auto m = NewCall(bus.get(), kServicePath, kServiceIface, "SearchItems");
  Check(sd_bus_message_open_container(m.get(), 'a', "{ss}"), "open attributes");
  for (const auto& [k, v] : attrs)
    Check(sd_bus_message_append(m.get(), "{ss}", k.c_str(), v.c_str()), "append");
  Check(sd_bus_message_close_container(m.get()), "close attributes");
  auto reply = Call(bus.get(), m.get(), "SearchItems");
  std::vector<std::string> out;
  // The reply holds two arrays, unlocked paths and then locked ones. With one item of each kind
  // the result has two entries, the unlocked one first.
  for (int i = 0; i < 2; ++i) {
    Check(sd_bus_message_enter_container(reply.get(), 'a', "o"), "enter paths");
    const char* path = nullptr;
    while (sd_bus_message_read(reply.get(), "o", &path) > 0) out.emplace_back(path);
    Check(sd_bus_message_exit_container(reply.get()), "exit paths");
  }
  return out;
}

std::string Keyring::ItemLabel(const std::string& item_path) {
  BusPtr bus = Open(bus_->Address());
  BusError err;
  char* label = nullptr;
  Check(sd_bus_get_property_string(bus.get(), kSecrets, item_path.c_str(), kItemIface, "Label",
                                   &err.e, &label),
        "get Label", err);
  std::string out = label;
  // sd-bus hands over a malloc'd string, so it is copied and then released with free, not delete.
  std::free(label);
  return out;
}

std::map<std::string, std::string> Keyring::ItemAttributes(const std::string& item_path) {
  BusPtr bus = Open(bus_->Address());
  BusError err;
  sd_bus_message* raw = nullptr;
  Check(sd_bus_get_property(bus.get(), kSecrets, item_path.c_str(), kItemIface, "Attributes",
                            &err.e, &raw, "a{ss}"),
        "get Attributes", err);
  MessagePtr reply(raw);
  // Keys and values are copied into the map, as the pointers read below belong to the reply.
  std::map<std::string, std::string> out;
  Check(sd_bus_message_enter_container(reply.get(), 'a', "{ss}"), "enter attributes");
  const char* k = nullptr;
  const char* v = nullptr;
  while (sd_bus_message_read(reply.get(), "{ss}", &k, &v) > 0) out[k] = v;
  Check(sd_bus_message_exit_container(reply.get()), "exit attributes");
  return out;
}

}  // namespace orrery::test
