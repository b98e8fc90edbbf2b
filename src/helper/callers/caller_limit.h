// A bound on the calls one user has in the helper at once. The helper is
// shared by every user of the machine: a call may wait minutes for polkit (a
// user typing a password) or for the server, and without a bound one user
// could keep the helper busy for all. Each call is counted against its
// caller's user ID from arrival until its answer; a call beyond the bound
// is answered at once with org.freedesktop.DBus.Error.LimitsExceeded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bus/connection.h"

namespace orrery::helper::callers {

inline constexpr int kMaxCallsPerUser = 16;

class CallerLimit : public std::enable_shared_from_this<CallerLimit> {
 public:
  CallerLimit(bus::ConnPtr conn, int max_per_user) : conn_(std::move(conn)), max_(max_per_user) {}

  // The gate of the helper's object (props::CallGate): on the loop thread,
  // never blocking. The caller's user ID comes from the bus (asked without
  // waiting, then kept per unique name, which the bus never reuses); a
  // caller the bus does not know is answered with the bus's error.
  void Admit(const bus::Message& call, const bus::Responder& reply, std::function<void()> admitted);

 private:
  void AdmitUID(uid_t uid, const bus::Message& call, const bus::Responder& reply,
                const std::function<void()>& admitted);

  const bus::ConnPtr conn_;
  const int max_;
  // Loop thread only. Counts are released by answers, on any thread.
  std::map<std::string, uid_t> uids_;
  std::map<uid_t, std::shared_ptr<std::atomic<int>>> counts_;
};

}  // namespace orrery::helper::callers
