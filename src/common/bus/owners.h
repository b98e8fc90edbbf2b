// Owners of the sd-bus and sd-event handles, one type per handle kind, the
// way systemd's cleanup attribute owns them: a handle is built into its owner
// at once and released when the owner goes, on every path. A function hands
// a handle on (release()) only after everything that could fail has passed,
// so no error path unrefs or closes by hand.
//
// sd-bus and sd-event objects are not thread-safe: an owner must be dropped
// on the thread that uses the handle (the event loop thread for the shared
// loop's connections, see connection.h); owners of private, blocking
// connections (the keyring client) live on the thread that made them.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/error.h"

namespace orrery::bus {

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
// A connection: flushed, closed and released.
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
// A registration (match, filter, object, pending call); releasing it ends
// the registration unless it was made floating.
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct EventUnref {
  void operator()(sd_event* e) const { sd_event_unref(e); }
};
using EventPtr = std::unique_ptr<sd_event, EventUnref>;

struct EventSourceUnref {
  void operator()(sd_event_source* s) const { sd_event_source_disable_unref(s); }
};
// An event source: disabled, then released.
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;

// An sd_bus_error filled by a call; freed with its owner.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e_); }

  sd_bus_error* get() { return &e_; }
  const sd_bus_error* get() const { return &e_; }
  // The error's message, else its name, else the text of the return code r.
  Error ToError(int r) const {
    if (e_.message && *e_.message) return Error(e_.message);
    if (e_.name) return Error(e_.name);
    return Error(std::strerror(r < 0 ? -r : r));
  }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

}  // namespace orrery::bus
