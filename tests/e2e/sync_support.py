"""What the settings-synchronisation tests share: the sync service's calls
and properties, the switches, and waiting for a run."""

import json
import os
import time

import dbus

from orrery_stack import wait_until

SYNC = "com.orrery.sync.Daemon"
SYNC_PATH = "/com/orrery/sync/Daemon"
CLOUD = "com.orrery.terncloud.Daemon"
CLOUD_PATH = "/com/orrery/terncloud/Daemon"
PROPS = "org.freedesktop.DBus.Properties"
MODULES = ["dock", "power", "appearance", "audio"]
SWITCHES = ["appearance", "background", "dock", "launcher", "network", "peripherals", "power",
            "screen_edge", "screensaver", "audio", "updater"]


def sync_iface(stack):
    return dbus.Interface(stack.session_conn().get_object(SYNC, SYNC_PATH, introspect=False), SYNC)


def cloud_iface(stack):
    return dbus.Interface(stack.session_conn().get_object(CLOUD, CLOUD_PATH, introspect=False),
                          CLOUD)


def sync_prop(stack, name):
    obj = stack.session_conn().get_object(SYNC, SYNC_PATH, introspect=False)
    return obj.Get(SYNC, name, dbus_interface=PROPS, timeout=30)


def state(stack):
    code, message = sync_prop(stack, "State")
    return int(code), str(message)


def last_sync_time(stack):
    return int(sync_prop(stack, "LastSyncTime"))


def enable_all(stack, master=True):
    """Every module switch on, then (when asked) the master switch, which
    queues a quick run."""
    s = sync_iface(stack)
    for name in SWITCHES:
        s.SwitcherSet(name, True, timeout=30)
    if master:
        s.SwitcherSet("enabled", True, timeout=30)


def trigger(stack):
    """A quick run: the master switch off and on again."""
    s = sync_iface(stack)
    s.SwitcherSet("enabled", False, timeout=30)
    s.SwitcherSet("enabled", True, timeout=30)


def wait_synced(stack, after, timeout=90):
    """Waits for a completed run that ended later than `after` (Unix
    seconds of LastSyncTime) and for State 200."""
    ok = wait_until(lambda: last_sync_time(stack) > after and state(stack)[0] == 200, timeout, 0.2)
    assert ok, "no completed run: State %r LastSyncTime %d\n%s" % (
        state(stack), last_sync_time(stack), stack.output("daemon")[-3000:])
    return last_sync_time(stack)


def account_prefix(uid):
    return "sync/%d/" % uid


def index(stack, uid):
    """The newest index object's content and version."""
    names = [n for n in stack.s3_objects(account_prefix(uid)) if n.rsplit("/", 1)[1].startswith("index.")]
    if not names:
        return None, None
    newest = max(names, key=lambda n: n.rsplit(".", 1)[1])
    return json.loads(stack.s3_object(newest)), newest.rsplit(".", 1)[1]


def module_object(stack, uid, module, version):
    return json.loads(stack.s3_object(account_prefix(uid) + module + "." + version))


def gap_wait(since):
    """Sleeps until the 30-second gap after a run that ended at `since`
    (Unix seconds) has passed."""
    left = since + 31 - time.time()
    if left > 0:
        time.sleep(left)


def last_sync_file(stack, uid):
    return os.path.join(stack.home, ".cache/orrery/orrery-sync-daemon", "%d_last_sync_time" % uid)


def stack_objects_of(stack, uid, module):
    """Versions of a module's objects in the store."""
    stem = account_prefix(uid) + module + "."
    return [n[len(stem):] for n in stack.s3_objects(stem) if n.startswith(stem)]
