// A private dbus-daemon for one test, from configuration files of our own
// (never the machine's: the stock ones would auto-start the machine's real
// services). The session kind lets anyone send, own and eavesdrop; the system
// kind behaves like a system bus: root owns and eavesdrops, everyone else may
// call the bus driver and the names that the extra policy allows.
#pragma once

#include <memory>
#include <string>

#include "test_util.h"

namespace orrery::test {

class PrivateBus {
 public:
  enum class Kind { kSession, kSystem };

  // extra_config is XML placed inside <busconfig>, e.g. an <include> of the
  // project's own policy file. Throws when the daemon does not come up.
  static std::unique_ptr<PrivateBus> Start(Kind kind, const std::string& extra_config = "");
  ~PrivateBus();

  const std::string& Address() const { return address_; }
  const std::string& Dir() const { return dir_.path(); }
  pid_t pid() const { return process_->pid(); }

  // The project's policy file for the helper's system-bus name.
  static std::string HelperPolicyInclude();

 private:
  PrivateBus() = default;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string address_;
};

}  // namespace orrery::test
