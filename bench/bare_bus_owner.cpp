// bare_bus_owner NAME: owns NAME on the session bus and serves, at /bench,
// interface NAME with a read-only string property "Value" and a method
// "Ping" (s -> s). Plain sd-bus with its own vtable: the floor for the
// daemon's start-up and round-trip benchmarks.
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>

namespace {

int GetValue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
  return sd_bus_message_append(reply, "s",
                               "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

int Ping(sd_bus_message* m, void*, sd_bus_error*) {
  const char* s = nullptr;
  int r = sd_bus_message_read(m, "s", &s);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "s", s);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Value", "s", GetValue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Ping", "s", "s", Ping, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_bus_owner NAME\n");
    return 2;
  }
  sd_bus* bus = nullptr;
  sd_event* event = nullptr;
  if (sd_bus_open_user(&bus) < 0 || sd_event_default(&event) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/bench", argv[1], kVtable, nullptr) < 0) return 1;
  if (sd_bus_request_name(bus, argv[1], 0) < 0) return 1;
  if (sd_bus_attach_event(bus, event, 0) < 0) return 1;
  return sd_event_loop(event) < 0 ? 1 : 0;
}
