"""Starts the local stack, signs the test account in when a login-client
stand-in exists, prints what a user would see, and waits for Ctrl-C."""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orrery_stack import Stack, wait_until  # noqa: E402

SYNC = ("com.orrery.sync.Daemon", "/com/orrery/sync/Daemon", "com.orrery.sync.Daemon")


def show(stack, title, bus, *args):
    r = stack.busctl(bus, *args, check=False)
    print("--- %s" % title)
    print((r.stdout or r.stderr).strip())


def sync_prop(stack, name):
    return stack.busctl("session", "get-property", *SYNC, name, check=False).stdout.strip()


def first_sync(stack):
    """Every switch on (the master switch last, which starts a run), then
    what the run left: State, LastSyncTime and the objects in the store."""
    for name in ("appearance", "background", "dock", "launcher", "network", "peripherals",
                 "power", "screen_edge", "screensaver", "audio", "updater", "enabled"):
        stack.busctl("session", "call", *SYNC, "SwitcherSet", "sb", name, "true", check=False)
    if not wait_until(lambda: sync_prop(stack, "LastSyncTime") not in ("", "x 0"), 60, 0.2):
        print("--- the first run did not complete; see", stack.daemon_log())
    for prop in ("State", "LastSyncTime"):
        print("--- sync %s\n%s" % (prop, sync_prop(stack, prop)))
    for key in stack.s3_objects():
        print("--- S3 object %s\n%s" % (key, stack.s3_object(key).decode("utf-8", "replace")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", default=".")
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--no-wait", action="store_true", help="stop right after printing the state")
    a = ap.parse_args()

    stack = Stack(a.source, a.build)
    stopping = False

    def on_signal(*_):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        stack.start_buses()
        print("session bus: %s\nsystem bus:  %s" % (stack.session_address, stack.system_address))
        stack.start_keyring()
        if os.path.exists(stack.binary("devcloud")):
            urls = stack.start_devcloud()
            print("reference servers: %s" % urls)
            print("S3 store behind the signature check: %s" % stack.start_s3())
        if os.path.exists(stack.binary("helper")):
            stack.start_helper()
            show(stack, "helper GetHardware", "system", "call", "com.orrery.sync.Helper",
                 "/com/orrery/sync/Helper", "com.orrery.sync.Helper", "GetHardware")
        stack.start_daemon()
        modules = ["dock", "power", "appearance", "audio"]
        stack.start_settings_standin(modules)
        print("desktop settings (edit them, then sync): %s" % stack.settings_dir)
        login = getattr(stack, "start_login_client", None)
        if login:
            login()
            stack.busctl("session", "call", "com.orrery.orreryid", "/com/orrery/orreryid",
                         "com.orrery.orreryid", "Login", check=False)
            wait_until(lambda: "true" in stack.busctl(
                "session", "get-property", "com.orrery.orreryid", "/com/orrery/orreryid",
                "com.orrery.orreryid", "IsLogin", check=False).stdout, 20)
        for prop in ("HardwareID", "IsLogin", "UserInfo"):
            show(stack, "account " + prop, "session", "get-property", "com.orrery.orreryid",
                 "/com/orrery/orreryid", "com.orrery.orreryid", prop)
        if stack.s3_data:
            first_sync(stack)
        print("\nlogs and state under %s" % stack.workdir)
        print("try: busctl --address=%s tree com.orrery.orreryid" % stack.session_address)
        if not a.no_wait:
            print("Ctrl-C stops everything.")
            while not stopping:
                time.sleep(0.2)
    finally:
        stack.close()
        print("stopped")


if __name__ == "__main__":
    main()
