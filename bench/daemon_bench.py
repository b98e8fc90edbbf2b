"""Session-daemon figures against plain sd-bus floors, measured in one run:

  start-up    spawn → every session name owned, against bare_bus_owner
              spawn → its one name owned (median of several runs);
  round trip  Properties.Get of HardwareID and a method call (Get) on the
              account service, against the bare owner's property and Ping;
  idle        over a window, signed out and then signed in: VmRSS,
              Pss_Anon (private heap) and voluntary context switches per
              second, from /proc.

Usage: /usr/bin/python3 bench/daemon_bench.py [--build build/release] [--idle 60]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tools/localstack"))
from orrery_stack import Stack, wait_until  # noqa: E402

NAMES = ["com.orrery.orreryid", "com.orrery.terncloud.Daemon"]


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    # Wake-ups of every thread, not just the main one.
    switches = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        switches += int(line.split(":")[1])
        except FileNotFoundError:
            pass
    out["voluntary_ctxt_switches"] = str(switches)
    return out


def kb(v):
    return int(v.split()[0])


def time_start(stack, name, argv, names):
    t0 = time.monotonic()
    p = stack._spawn(name, argv)
    ok = wait_until(lambda: all(stack.has_name("session", n) for n in names), 30, 0.002)
    t = time.monotonic() - t0
    stack.stop(name)
    if not ok:
        raise RuntimeError("%s did not own its names: %s" % (name, stack.output(name)))
    return t


def round_trips(call, n):
    call()
    t0 = time.perf_counter()
    for _ in range(n):
        call()
    return (time.perf_counter() - t0) / n


def idle(stack, pid, seconds):
    a = proc_status(pid)
    time.sleep(seconds)
    b = proc_status(pid)
    return {
        "VmRSS_kB": kb(b["VmRSS"]),
        "Pss_Anon_kB": kb(b.get("Pss_Anon", "0 kB")),
        "voluntary_switches_per_s": (int(b["voluntary_ctxt_switches"]) - int(a["voluntary_ctxt_switches"])) / seconds,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", default=os.path.join(HERE, ".."))
    ap.add_argument("--build", default=os.path.join(HERE, "../build/release"))
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--calls", type=int, default=2000)
    a = ap.parse_args()
    bare = os.path.join(a.build, "bench/bare_bus_owner")
    stack = Stack(a.source, a.build)
    try:
        stack.start_buses()
        stack.start_keyring()
        stack.start_devcloud()
        stack.start_helper()
        daemon_t = [time_start(stack, "daemon", [stack.binary("daemon")], NAMES) for _ in range(a.runs)]
        bare_t = [time_start(stack, "bare", [bare, "com.orrery.bench"], ["com.orrery.bench"])
                  for _ in range(a.runs)]
        d, b = statistics.median(daemon_t), statistics.median(bare_t)
        print("start-up: daemon %.1f ms, bare sd-bus %.1f ms, ratio %.2f" % (d * 1e3, b * 1e3, d / b))

        stack.start_daemon()
        stack._spawn("bare", [bare, "com.orrery.bench"])
        wait_until(lambda: stack.has_name("session", "com.orrery.bench"), 10)
        conn = stack.session_conn()
        acc = conn.get_object("com.orrery.orreryid", "/com/orrery/orreryid")
        floor = conn.get_object("com.orrery.bench", "/bench")
        pg = round_trips(lambda: acc.Get("com.orrery.orreryid", "HardwareID",
                                         dbus_interface="org.freedesktop.DBus.Properties"), a.calls)
        pf = round_trips(lambda: floor.Get("com.orrery.bench", "Value",
                                           dbus_interface="org.freedesktop.DBus.Properties"), a.calls)
        print("property Get: daemon %.1f us, bare %.1f us, ratio %.2f" % (pg * 1e6, pf * 1e6, pg / pf))
        mg = round_trips(lambda: acc.Get(dbus_interface="com.orrery.orreryid"), a.calls)
        mf = round_trips(lambda: floor.Ping("x", dbus_interface="com.orrery.bench"), a.calls)
        print("method call: daemon %.1f us, bare %.1f us, ratio %.2f" % (mg * 1e6, mf * 1e6, mg / mf))
        stack.stop("bare")

        pid = stack.procs["daemon"].pid
        print("idle signed out (%.0f s): %s" % (a.idle, idle(stack, pid, a.idle)))
        stack.start_login_client()
        conn.call_blocking("com.orrery.orreryid", "/com/orrery/orreryid", "com.orrery.orreryid", "Login", "", [])
        wait_until(lambda: bool(acc.Get("com.orrery.orreryid", "IsLogin",
                                         dbus_interface="org.freedesktop.DBus.Properties")), 20)
        time.sleep(2)
        print("idle signed in (%.0f s): %s" % (a.idle, idle(stack, pid, a.idle)))
    finally:
        stack.close()


if __name__ == "__main__":
    main()
