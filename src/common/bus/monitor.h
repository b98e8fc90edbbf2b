// The call monitor of one exported service: a dedicated connection that
// eavesdrops on the method calls to the service's interface and writes each
// to the debug log with the caller's and callee's executables and the
// arguments, secrets masked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus/connection.h"
#include "bus/value.h"

namespace orrery::bus {

class DBusCore;
struct SecretArgs;

class CallMonitor {
 public:
  ~CallMonitor();
  // Ends the monitor: closes its queue and its connection.
  void Stop();

 private:
  friend std::shared_ptr<CallMonitor> DbusCallMonitor(ConnPtr conn, DBusCore* core);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts the monitor of core's interface; the secret arguments come from
// core's method table. Failing to connect or to add the
// eavesdrop rules ends the process with status 1.
std::shared_ptr<CallMonitor> DbusCallMonitor(ConnPtr conn, DBusCore* core);

// The arguments of a call as they may be logged: the arguments its method
// table marks as secret (SecretArgs), and map entries whose key names a
// secret at any depth, replaced by the mask.
std::vector<Value> MaskCallArgs(const SecretArgs& secrets, const std::vector<Value>& args);

}  // namespace orrery::bus
