"""Session-daemon figures against plain sd-bus floors, measured in one run:

  start-up    spawn → every session name of the daemon owned, against
              bare_bus_owner (same libraries linked, the same names)
              spawn → its names owned; median of several runs;
  round trip  Properties.Get of HardwareID and the method Get on the account
              service, against the bare owner's property and its Get, which
              does the same work (caller lookup, empty byte array);
  idle        over a window (60 s by default), signed out and then signed
              in: VmRSS, Pss_Anon (private heap) and voluntary context
              switches (wake-ups) per second, in total and by thread name.

The programs run at the packaged log level (bench_proc.use_packaged_log_level).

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
sys.path.insert(0, HERE)
from orrery_stack import Stack, wait_until  # noqa: E402
import bench_proc  # noqa: E402

ACCOUNT = "com.orrery.orreryid"


def daemon_names(stack, conn):
    """The well-known names the daemon owns once it has settled."""
    p = stack.start_daemon()
    time.sleep(2)
    owner = conn.get_name_owner(ACCOUNT)
    names = sorted(n for n in conn.list_names()
                   if not n.startswith(":") and n != "org.freedesktop.DBus"
                   and conn.get_name_owner(n) == owner)
    stack.stop("daemon")
    p.wait()
    return names


def time_start(stack, conn, name, argv, names):
    t0 = time.monotonic()
    stack._spawn(name, argv)
    ok = wait_until(lambda: all(conn.name_has_owner(n) for n in names), 30, 0.001)
    t = time.monotonic() - t0
    stack.stop(name)
    if not ok:
        raise RuntimeError("%s did not own its names: %s" % (name, stack.output(name)))
    # The names are released before the next start.
    wait_until(lambda: not any(conn.name_has_owner(n) for n in names), 10, 0.005)
    return t


def round_trips(daemon_call, floor_call, n, chunk=50):
    """Mean seconds per call of each, measured in alternating chunks so that
    machine noise hits both alike."""
    daemon_call()
    floor_call()
    spent = [0.0, 0.0]
    for i in range(0, n, chunk):
        for k, call in enumerate((daemon_call, floor_call)):
            t0 = time.perf_counter()
            for _ in range(min(chunk, n - i)):
                call()
            spent[k] += time.perf_counter() - t0
    return spent[0] / n, spent[1] / n


def idle(pids, seconds):
    """pids: {label: pid}. Heap at the start and the end, wake-ups between."""
    before = {k: bench_proc.memory_kb(p) for k, p in pids.items()}
    wakeups = bench_proc.idle_wakeups(list(pids.values()), seconds)
    lines = []
    for k, p in pids.items():
        pss, rss = bench_proc.memory_kb(p)
        lines.append("  %s: Pss_Anon %d kB (%d kB at start), VmRSS %d kB; wake-ups %s" % (
            k, pss, before[k][0], rss, bench_proc.format_wakeups(*wakeups[p])))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", default=os.path.join(HERE, ".."))
    ap.add_argument("--build", default=os.path.join(HERE, "../build/release"))
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--calls", type=int, default=2000)
    a = ap.parse_args()
    bare = os.path.join(a.build, "bench/bare_bus_owner")
    stack = Stack(a.source, a.build)
    try:
        stack.start_buses()
        stack.start_keyring()
        stack.start_devcloud()
        print("log level: %s" % bench_proc.use_packaged_log_level(stack, a.source))
        stack.start_helper()
        conn = stack.session_conn()
        names = daemon_names(stack, conn)
        print("daemon names: %s" % " ".join(names))
        daemon_t, bare_t = [], []
        for _ in range(a.runs):  # alternated, so machine noise hits both alike
            daemon_t.append(time_start(stack, conn, "daemon", [stack.binary("daemon")], names))
            bare_t.append(time_start(stack, conn, "bare", [bare] + names, names))
        d, b = statistics.median(daemon_t), statistics.median(bare_t)
        print("start-up to names owned: daemon %.1f ms, bare owner %.1f ms, ratio %.2f"
              % (d * 1e3, b * 1e3, d / b))

        stack.start_daemon()
        stack._spawn("bare", [bare, "com.orrery.bench"])
        wait_until(lambda: conn.name_has_owner("com.orrery.bench"), 10)
        acc = conn.get_object(ACCOUNT, "/com/orrery/orreryid")
        floor = conn.get_object("com.orrery.bench", "/bench")
        props = "org.freedesktop.DBus.Properties"
        pg, pf = round_trips(lambda: acc.Get(ACCOUNT, "HardwareID", dbus_interface=props),
                             lambda: floor.Get("com.orrery.bench", "Value", dbus_interface=props),
                             a.calls)
        print("property Get: daemon %.1f us, bare %.1f us, ratio %.2f" % (pg * 1e6, pf * 1e6, pg / pf))
        mg, mf = round_trips(lambda: acc.Get(dbus_interface=ACCOUNT),
                             lambda: floor.Get(dbus_interface="com.orrery.bench"), a.calls)
        print("method Get: daemon %.1f us, bare %.1f us, ratio %.2f" % (mg * 1e6, mf * 1e6, mg / mf))
        stack.stop("bare")

        pids = {"daemon": stack.procs["daemon"].pid, "helper": stack.procs["helper"].pid}
        time.sleep(2)
        print("idle signed out (%.0f s):\n%s" % (a.idle, idle(pids, a.idle)))
        stack.start_login_client()
        conn.call_blocking(ACCOUNT, "/com/orrery/orreryid", ACCOUNT, "Login", "", [])
        wait_until(lambda: bool(acc.Get(ACCOUNT, "IsLogin", dbus_interface=props)), 20)
        time.sleep(5)
        print("idle signed in (%.0f s):\n%s" % (a.idle, idle(pids, a.idle)))
    finally:
        stack.close()


if __name__ == "__main__":
    main()
