#!/usr/bin/python3
"""Stand-in for the desktop's settings daemons.

Serves com.orrery.sync.Config (Get, Set) for chosen modules from one JSON
file per module in a directory, and registers each module with the sync
service com.orrery.sync.Daemon. A person, a script or a test edits the
"desktop settings" as files and watches them travel.

  DIR/<module>.json    the module's current settings; Get returns its bytes
                       (empty when the file is missing), Set replaces it
  DIR/<module>.fail    when present, Get answers with a bus error
  DIR/<module>.setfail when present, Set answers with a bus error and
                       changes nothing
  DIR/<module>.hang    when present, Get answers only after that many
                       seconds (the file's content, default 3600)
  DIR/set-log.jsonl    one line per Set received:
                       {"module": ..., "time": unix seconds, "data": text}

Each module's object lives at /com/orrery/sync/standin/<module> (invalid
characters of a module name become "_"). Registration happens at start and
again whenever com.orrery.sync.Daemon gets a new owner, as a restarted
settings daemon would register again.

Usage:
  settings_standin.py --dir DIR --modules dock,appearance,audio

Run it with the session bus in DBUS_SESSION_BUS_ADDRESS. It prints
"ready <unique name>" once its objects are exported, and one line per
call it serves.
"""

import argparse
import json
import os
import re
import signal
import sys
import tempfile
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SYNC_NAME = "com.orrery.sync.Daemon"
SYNC_PATH = "/com/orrery/sync/Daemon"
CONFIG_IFACE = "com.orrery.sync.Config"


def log(*parts):
    print(*parts, flush=True)


def object_path(module):
    return "/com/orrery/sync/standin/" + re.sub(r"[^A-Za-z0-9_]", "_", module)


def write_atomic(path, data):
    d = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(dir=d, prefix=".standin.")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


class ModuleConfig(dbus.service.Object):
    def __init__(self, bus, directory, module):
        super().__init__(bus, object_path(module))
        self._dir = directory
        self._module = module

    def _file(self, suffix):
        return os.path.join(self._dir, self._module + suffix)

    @dbus.service.method(CONFIG_IFACE, in_signature="", out_signature="ay",
                         async_callbacks=("reply", "error"))
    def Get(self, reply, error):
        log("Get", self._module)
        if os.path.exists(self._file(".fail")):
            error(dbus.exceptions.DBusException(
                "settings of %s cannot be read" % self._module,
                name=CONFIG_IFACE + ".Error"))
            return
        try:
            with open(self._file(".json"), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            data = b""
        answer = lambda: reply(dbus.ByteArray(data)) and False
        hang = self._file(".hang")
        if os.path.exists(hang):
            try:
                with open(hang) as f:
                    seconds = float(f.read().strip() or "3600")
            except ValueError:
                seconds = 3600
            GLib.timeout_add(int(seconds * 1000), answer)
            return
        answer()

    @dbus.service.method(CONFIG_IFACE, in_signature="ay", out_signature="")
    def Set(self, data):
        data = bytes(data)
        log("Set", self._module, len(data))
        if os.path.exists(self._file(".setfail")):
            raise dbus.exceptions.DBusException(
                "settings of %s cannot be written" % self._module, name=CONFIG_IFACE + ".Error")
        write_atomic(self._file(".json"), data)
        entry = {"module": self._module, "time": time.time(),
                 "data": data.decode("utf-8", "replace")}
        with open(os.path.join(self._dir, "set-log.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def register_all(bus, modules):
    try:
        sync = bus.get_object(SYNC_NAME, SYNC_PATH, introspect=False)
        for m in modules:
            sync.Register(m, object_path(m), dbus_interface=SYNC_NAME, timeout=30)
            log("Registered", m)
    except dbus.exceptions.DBusException as e:
        log("Register failed:", e.get_dbus_name(), e.get_dbus_message())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--modules", required=True,
                        help="comma-separated module names")
    args = parser.parse_args()

    modules = [m for m in args.modules.split(",") if m]
    os.makedirs(args.dir, exist_ok=True)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    objects = [ModuleConfig(bus, args.dir, m) for m in modules]

    def owner_changed(name, old, new):
        if name == SYNC_NAME and new:
            register_all(bus, modules)

    bus.add_signal_receiver(owner_changed, signal_name="NameOwnerChanged",
                            dbus_interface="org.freedesktop.DBus",
                            path="/org/freedesktop/DBus", arg0=SYNC_NAME)
    if bus.name_has_owner(SYNC_NAME):
        register_all(bus, modules)
    log("ready", bus.get_unique_name())

    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()
    del objects
    return 0


if __name__ == "__main__":
    sys.exit(main())
