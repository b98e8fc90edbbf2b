#!/usr/bin/python3
"""Stand-in for the desktop's login client on the local stack.

Owns com.orrery.orreryid.Client on the session bus and serves
/com/orrery/orreryid/Client with the two calls the cloud service makes:

  Register(client_id, service, path, interface)
      remembers where to deliver the result;
  Authorize(client_id, scopes, redirect_uri, state)
      answers at once, then signs the configured test account in without
      any user interface: it asks devcloud for a one-time code
      (POST <devcloud>/_devcloud/code) and calls OnAuthorized(code, state)
      on the registered service. Without a configured account, or when
      devcloud has no code for it, it calls OnCancel() instead.

Usage:
  login_client.py --devcloud http://127.0.0.1:PORT --account alice

Run it with the session bus of the stack in DBUS_SESSION_BUS_ADDRESS. Each
call is printed as one line on standard output, so scripts can wait for it.
"""

import argparse
import json
import sys
import urllib.request

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "com.orrery.orreryid.Client"
PATH = "/com/orrery/orreryid/Client"
IFACE = "com.orrery.orreryid.Client"


def log(*parts):
    print(*parts, flush=True)


class LoginClient(dbus.service.Object):
    def __init__(self, bus, devcloud, account):
        super().__init__(bus, PATH)
        self._bus = bus
        self._devcloud = devcloud.rstrip("/")
        self._account = account
        self._target = None  # (service, path, interface) from Register

    @dbus.service.method(IFACE, in_signature="ssss", out_signature="")
    def Register(self, client_id, service, path, interface):
        log("Register", client_id, service, path, interface)
        self._target = (str(service), str(path), str(interface))

    @dbus.service.method(IFACE, in_signature="sasss", out_signature="")
    def Authorize(self, client_id, scopes, redirect_uri, state):
        log("Authorize", client_id, " ".join(scopes), redirect_uri, state)
        # The reply goes out first; the callback follows from the main loop,
        # as a real client answers after the user has signed in.
        GLib.idle_add(self._complete, str(state))

    def _code(self):
        if not self._account:
            return None
        req = urllib.request.Request(
            self._devcloud + "/_devcloud/code",
            data=json.dumps({"username": self._account}).encode(),
            headers={"Content-Type": "application/json"},
            method="POST",
        )
        try:
            with urllib.request.urlopen(req, timeout=5) as resp:
                return json.load(resp).get("code") or None
        except Exception as e:  # devcloud down or unknown account
            log("code request failed:", e)
            return None

    def _complete(self, state):
        if self._target is None:
            log("Authorize without Register: nothing to call back")
            return False
        service, path, interface = self._target
        code = self._code()
        if code:
            method, sig, args = "OnAuthorized", "ss", [code, state]
        else:
            method, sig, args = "OnCancel", "", []
        log("calling", method)
        self._bus.call_async(
            service, path, interface, method, sig, args,
            reply_handler=lambda *r: log(method, "done"),
            error_handler=lambda e: log(method, "failed:", e.get_dbus_name(), e.get_dbus_message()),
        )
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devcloud", required=True, help="devcloud origin, e.g. http://127.0.0.1:8080")
    parser.add_argument("--account", default="", help="user name of the test account to sign in")
    opts = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    client = LoginClient(bus, opts.devcloud, opts.account)
    log("ready", name.get_name())
    try:
        GLib.MainLoop().run()
    except KeyboardInterrupt:
        pass
    del client
    return 0


if __name__ == "__main__":
    sys.exit(main())
