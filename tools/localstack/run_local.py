"""Starts the local stack, signs the demo account in, turns every sync
switch on, waits for the first synchronisation and shows the result as a
user sees it: `orreryctl status`. Then it waits for Ctrl-C, which stops
everything it started; it exits 0 when that stop went cleanly.

What it prints is for people: the orreryctl command to paste into another
terminal, the folder of the desktop settings to edit, where the logs and
the store's objects are, and the bus addresses for those who want to look
further (busctl --address=...)."""

import argparse
import os
import shlex
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orrery_stack import Stack, wait_until  # noqa: E402

ACCOUNT = ("com.orrery.orreryid", "/com/orrery/orreryid", "com.orrery.orreryid")
SYNC = ("com.orrery.sync.Daemon", "/com/orrery/sync/Daemon", "com.orrery.sync.Daemon")
SWITCHES = ("appearance", "background", "dock", "launcher", "network", "peripherals", "power",
            "screen_edge", "screensaver", "audio", "updater")
# The modules whose settings daemons the stand-in plays.
MODULES = ["dock", "power", "appearance", "audio"]
FIRST_SYNC_LIMIT = 120


class Stopped(Exception):
    """Ctrl-C while the stack was still starting."""


def say(*lines):
    for line in lines:
        print(line)
    sys.stdout.flush()


def prop(stack, target, name):
    return stack.busctl("session", "get-property", *target, name, check=False).stdout.strip()


def shown_path(path, cwd):
    """The path as the user can type it where they started the command."""
    rel = os.path.relpath(path, cwd)
    return rel if not rel.startswith("..") else path


def orreryctl_command(stack, tool, cwd):
    return "DBUS_SESSION_BUS_ADDRESS=%s %s status" % (
        shlex.quote(stack.session_address), shlex.quote(shown_path(tool, cwd)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", default=".")
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--cwd", default=os.getcwd(),
                    help="where the user started the command (paths are shown relative to it)")
    ap.add_argument("--no-wait", action="store_true", help="stop right after printing the state")
    a = ap.parse_args()

    stopping = False

    def on_signal(*_):
        nonlocal stopping
        stopping = True

    def check_stop():
        if stopping:
            raise Stopped()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    stack = Stack(a.source, a.build)
    tool = os.path.join(stack.source_dir, "tools/orreryctl/orreryctl")
    status = 0
    try:
        say("Starting the local stack in %s (Ctrl-C stops it) ..." % stack.workdir)
        stack.start_buses()
        stack.start_keyring()
        stack.start_devcloud()
        stack.start_s3()
        check_stop()
        stack.start_helper()
        stack.start_daemon()
        stack.start_settings_standin(MODULES)
        stack.start_login_client()
        check_stop()

        say("Signing the demo account in and turning every sync switch on ...")
        stack.busctl("session", "call", *ACCOUNT, "Login", check=False)
        if not wait_until(lambda: stopping or prop(stack, ACCOUNT, "IsLogin") == "b true", 30, 0.1):
            say("The sign-in did not complete; see %s" % stack.daemon_log())
        check_stop()
        # The master switch last: turning it on starts a run.
        for name in SWITCHES + ("enabled",):
            stack.busctl("session", "call", *SYNC, "SwitcherSet", "sb", name, "true", check=False)
        done = wait_until(lambda: stopping or prop(stack, SYNC, "LastSyncTime") not in ("", "x 0"),
                          FIRST_SYNC_LIMIT, 0.2)
        check_stop()
        if done:
            say("First synchronisation done.")
        else:
            say("The first synchronisation did not end within %d s; see %s" %
                (FIRST_SYNC_LIMIT, stack.daemon_log()))

        # What the user sees, printed by the tool itself.
        say("", "$ orreryctl status")
        r = subprocess.run([tool, "status"], env=stack.env(), stdin=subprocess.DEVNULL,
                           timeout=120)
        sys.stdout.flush()
        if r.returncode != 0:
            say("(orreryctl status exited with %d)" % r.returncode)

        tool_dir = shown_path(tool, a.cwd)
        where = " (in this folder)" if not os.path.isabs(tool_dir) else ""
        say("",
            "Use orreryctl against this stack from another terminal%s:" % where,
            "  " + orreryctl_command(stack, tool, a.cwd),
            "  (or sync, watch, history dock, diff dock, ... instead of status;"
            " the demo account signs in again at login)",
            "Desktop settings, one JSON file a module: %s" % stack.settings_dir,
            "  (edit one, then orreryctl sync carries it to the store)",
            "The store's objects: %s (%d objects)" % (os.path.join(stack.s3_data, stack.S3_BUCKET),
                                                       len(stack.s3_objects())),
            "Logs: %s (daemon and helper), %s (every program's output)"
            % (os.path.dirname(stack.daemon_log()), os.path.join(stack.workdir, "*.out")),
            "Buses, for busctl --address=...: session %s, system %s"
            % (stack.session_address, stack.system_address),
            "%s goes when the stack stops (ORRERY_KEEP_STACK=1 keeps it)." % stack.workdir)
        if a.no_wait:
            return
        say("", "Ctrl-C stops everything.")
        while not stopping:
            time.sleep(0.2)
    except Stopped:
        pass
    except Exception as e:  # a program did not start: say which, then stop the rest
        say("local stack: %s" % e)
        status = 1
    finally:
        stack.close()
        say("Stopped.")
    sys.exit(status)


if __name__ == "__main__":
    main()
