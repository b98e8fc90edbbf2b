// bare_bus_owner NAME...: the floor the session daemon is measured against.
// Plain sd-bus on one thread: owns every NAME on the session bus and serves,
// at /bench under the interface of the first NAME,
//   - the read-only string property "Value" (a 64-character text, like the
//     account service's HardwareID), and
//   - the method "Get" (-> ay), which does what the account service's Get
//     does for a caller while nobody is signed in: it looks the caller's
//     executable up (GetConnectionUnixProcessID at the bus driver, then the
//     process's exe link) and answers an empty byte array.
// It links the libraries the daemon links (bench/CMakeLists.txt) and
// initialises libcurl and OpenSSL as the daemon's start does, so start-up
// ratios compare the daemon's own work only.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int GetValue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
             sd_bus_error*) {
  return sd_bus_message_append(reply, "s",
                               "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

int Get(sd_bus_message* m, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  uint32_t pid = 0;
  int r =
      sd_bus_call_method(sd_bus_message_get_bus(m), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixProcessID", &err, &reply, "s",
                         sd_bus_message_get_sender(m));
  if (r >= 0) r = sd_bus_message_read(reply, "u", &pid);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  if (r >= 0) {
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    (void)::readlink(link.c_str(), exe, sizeof exe);
  }
  return sd_bus_reply_method_return(m, "ay", 0);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Value", "s", GetValue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Get", "", "ay", Get, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_bus_owner NAME...\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  OPENSSL_init_crypto(0, nullptr);
  sd_bus* bus = nullptr;
  sd_event* event = nullptr;
  if (sd_bus_open_user(&bus) < 0 || sd_event_default(&event) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/bench", argv[1], kVtable, nullptr) < 0) return 1;
  for (int i = 1; i < argc; ++i) {
    if (sd_bus_request_name(bus, argv[i], 0) < 0) return 1;
  }
  if (sd_bus_attach_event(bus, event, 0) < 0) return 1;
  return sd_event_loop(event) < 0 ? 1 : 0;
}
