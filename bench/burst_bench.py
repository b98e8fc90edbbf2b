"""Heap of both programs around a burst of malformed calls.

Six connections per bus call every method of every object of the session
daemon (account and cloud services) and of the system helper, each with
arguments that do not match the method: a 1 MiB string where the method
takes none or other types, and a 1 MiB byte array likewise. Nearly every
call is answered with an error after the whole message has been read; a
few methods of the helper, whose raw handlers ignore arguments they do not
use, answer normally.
Pss_Anon (private heap) of each program is read before the burst, right
after it, and a minute after it; --bursts repeats the burst to show whether
the heap grows from one burst to the next.

Usage: /usr/bin/python3 bench/burst_bench.py [--build build/release] [--bursts 2]
"""

import argparse
import os
import sys
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tools/localstack"))
sys.path.insert(0, HERE)
from orrery_stack import Stack  # noqa: E402
import bench_proc  # noqa: E402

BIG = 1 << 20
TARGETS = {
    "session": [("com.orrery.orreryid", "/com/orrery/orreryid"),
                ("com.orrery.terncloud.Daemon", "/com/orrery/terncloud/Daemon")],
    "system": [("com.orrery.sync.Helper", "/com/orrery/sync/Helper")],
}


def methods_of(conn, name, path):
    """(interface, member, in-signature) of every method the object lists."""
    xml = conn.call_blocking(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", "", [])
    out = []
    for iface in ET.fromstring(str(xml)).findall("interface"):
        for m in iface.findall("method"):
            sig = "".join(a.get("type") for a in m.findall("arg") if a.get("direction", "in") == "in")
            out.append((iface.get("name"), m.get("name"), sig))
    return out


def burst(address, name, path, methods, connections=6):
    import dbus
    text = "x" * BIG
    blob = dbus.ByteArray(b"\0" * BIG)
    errors = [0]

    def worker():
        conn = dbus.bus.BusConnection(address)
        for iface, member, sig in methods:
            for wrong_sig, arg in (("s", text), ("ay", blob)):
                if sig == wrong_sig:
                    continue
                try:
                    conn.call_blocking(name, path, iface, member, wrong_sig, [arg], timeout=30)
                except dbus.DBusException:
                    errors[0] += 1
        conn.close()

    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", default=os.path.join(HERE, ".."))
    ap.add_argument("--build", default=os.path.join(HERE, "../build/release"))
    ap.add_argument("--bursts", type=int, default=2)
    ap.add_argument("--after", type=float, default=60)
    a = ap.parse_args()
    stack = Stack(a.source, a.build)
    try:
        stack.start_buses()
        stack.start_keyring()
        stack.start_devcloud()
        print("log level: %s" % bench_proc.use_packaged_log_level(stack, a.source))
        stack.start_helper()
        stack.start_daemon()
        time.sleep(3)
        pids = {"daemon": stack.procs["daemon"].pid, "helper": stack.procs["helper"].pid}
        addresses = {"session": stack.session_address, "system": stack.system_address}
        conns = {"session": stack.session_conn(), "system": stack.system_conn()}
        plan = [(bus, name, path, methods_of(conns[bus], name, path))
                for bus, objs in TARGETS.items() for name, path in objs]

        def heap():
            return {k: bench_proc.memory_kb(pid)[0] for k, pid in pids.items()}

        def show(when, h):
            return "%s: %s" % (when, ", ".join("%s Pss_Anon %.1f MB" % (k, v / 1024) for k, v in h.items()))

        print(show("before", heap()))
        for n in range(1, a.bursts + 1):
            calls = sum(len(m) for _, _, _, m in plan) * 2 * 6
            t0 = time.monotonic()
            refused = sum(burst(addresses[bus], name, path, methods) for bus, name, path, methods in plan)
            print("burst %d: about %d calls of 1 MiB, %d answered with an error, %.1f s" % (n, calls, refused, time.monotonic() - t0))
            print(show("  right after", heap()))
            time.sleep(a.after)
            print(show("  %.0f s after" % a.after, heap()))
    finally:
        stack.close()


if __name__ == "__main__":
    main()
