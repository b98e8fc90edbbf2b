"""Starts the local stack, signs the test account in when a login-client
stand-in exists, prints what a user would see, and waits for Ctrl-C."""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orrery_stack import Stack  # noqa: E402


def show(stack, title, bus, *args):
    r = stack.busctl(bus, *args, check=False)
    print("--- %s" % title)
    print((r.stdout or r.stderr).strip())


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
        login = getattr(stack, "start_login_client", None)
        if login:
            login()
            stack.busctl("session", "call", "com.orrery.orreryid", "/com/orrery/orreryid",
                         "com.orrery.orreryid", "Login", check=False)
            time.sleep(2)
        for prop in ("HardwareID", "IsLogin", "UserInfo"):
            show(stack, "account " + prop, "session", "get-property", "com.orrery.orreryid",
                 "/com/orrery/orreryid", "com.orrery.orreryid", prop)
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
