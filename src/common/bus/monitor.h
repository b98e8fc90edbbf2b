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

// Starts the monitor of core's interface. Failing to connect or to add the
// eavesdrop rules ends the process with status 1.
std::shared_ptr<CallMonitor> DbusCallMonitor(ConnPtr conn, DBusCore* core);

// The arguments of a call as they may be logged: the secret arguments of the
// account and cloud services' methods, and map entries whose key names a
// secret, replaced by the mask.
std::vector<Value> MaskCallArgs(const std::string& interface, const std::string& member,
                                const std::vector<Value>& args);

}  // namespace orrery::bus
