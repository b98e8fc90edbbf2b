"""Bad input across every bus method of the four services.

The methods are found by introspection (so methods added later are covered
too). Each is called with its own signature filled with hostile values
(empty, 1 MiB, odd code points, invalid UTF-8 in byte arrays, extreme
numbers, variants holding the wrong type or nested deep), and with wrong
signatures (no arguments, one too many, every argument of another type).
The calls come from several connections at once. Every call must get one
reply (a return or an error, never silence), both programs must stay up,
and a second identical pass must not grow the daemon's memory beyond the
figure the first pass left (a leak grows it pass by pass)."""

import multiprocessing
import os
import random
import xml.etree.ElementTree as ET

import dbus
import pytest

from conftest import ACCOUNT, ACCOUNT_PATH, HELPER, HELPER_PATH, sign_in
from sync_support import CLOUD, CLOUD_PATH, MODULES, SYNC, SYNC_PATH

SERVICES = [("session", ACCOUNT, ACCOUNT_PATH), ("session", CLOUD, CLOUD_PATH),
            ("session", SYNC, SYNC_PATH), ("system", HELPER, HELPER_PATH)]
# Calls that would end the test's own setup rather than test input handling.
SKIP = {("org.freedesktop.DBus.Peer", "Ping")}
CALL_TIMEOUT = 90  # seconds: above every limit the services set on their own work
MIB = 1024 * 1024
WORKERS = 6


def introspect(conn, name, path):
    xml = conn.call_blocking(name, path, "org.freedesktop.DBus.Introspectable", "Introspect",
                             "", (), timeout=30)
    root = ET.fromstring(str(xml))
    methods = []
    for iface in root.findall("interface"):
        for m in iface.findall("method"):
            sig = "".join(a.get("type") for a in m.findall("arg") if a.get("direction", "in") == "in")
            methods.append((iface.get("name"), m.get("name"), sig))
    children = [c.get("name") for c in root.findall("node") if c.get("name")]
    return methods, children


def split_signature(sig):
    """Complete types of a signature, in order."""
    out, i = [], 0
    while i < len(sig):
        j = single_end(sig, i)
        out.append(sig[i:j])
        i = j
    return out


def single_end(sig, i):
    c = sig[i]
    if c == "a":
        return single_end(sig, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        j = i + 1
        while sig[j] != close:
            j = single_end(sig, j)
        return j + 1
    return i + 1


STRINGS = ["", "x" * MIB, "\ufffd\ufeff\U0010ffff\u202e", "%s%n%x%p", "../../../../etc/shadow",
           "a\u0301" * 1000, "{\"code\":1}", "0", "-1", "9" * 400]
INTS = {"y": [0, 255], "n": [-2**15, 2**15 - 1], "q": [0, 2**16 - 1], "i": [-2**31, 2**31 - 1],
        "u": [0, 2**32 - 1], "x": [-2**63, 2**63 - 1], "t": [0, 2**64 - 1], "h": [], "d": [0.0, -1e308, float("nan")]}


def values(t, rnd, depth=0):
    """Hostile values of one complete type."""
    c = t[0]
    if c == "s":
        return [dbus.String(s) for s in STRINGS]
    if c == "o":
        return [dbus.ObjectPath(p) for p in ("/", "/a" * 200, "/com/orrery/x_y")]
    if c == "g":
        return [dbus.Signature(s) for s in ("", "a{sv}", "a" * 32 + "i")]
    if c == "b":
        return [dbus.Boolean(True), dbus.Boolean(False)]
    if c in INTS:
        kind = {"y": dbus.Byte, "n": dbus.Int16, "q": dbus.UInt16, "i": dbus.Int32, "u": dbus.UInt32,
                "x": dbus.Int64, "t": dbus.UInt64, "d": dbus.Double}.get(c)
        return [kind(v) for v in INTS[c]] if kind else []
    if c == "v":
        deep = dbus.Int32(1)
        for _ in range(30):
            deep = dbus.Array([deep], signature="v")
        return [dbus.String("x" * MIB, variant_level=1), dbus.Int64(-1, variant_level=1),
                dbus.Array([], signature="s", variant_level=1), deep,
                dbus.Dictionary({"a": dbus.Boolean(True)}, signature="sv", variant_level=1)]
    if t == "ay":
        return [dbus.ByteArray(b""), dbus.ByteArray(b"\xff\xfe\xc0\x80" * 64),
                dbus.ByteArray(os.urandom(MIB)), dbus.ByteArray(b"{" * 10000)]
    if c == "a" and t[1] == "{":
        kt, vt = split_signature(t[2:-1])
        ks = values(kt, rnd, depth + 1)[:3]
        vs = values(vt, rnd, depth + 1)[:3]
        return [dbus.Dictionary({}, signature=kt + vt),
                dbus.Dictionary({k: vs[i % len(vs)] for i, k in enumerate(ks)} if vs else {},
                                signature=kt + vt)]
    if c == "a":
        inner = values(t[1:], rnd, depth + 1)
        return [dbus.Array([], signature=t[1:]),
                dbus.Array(inner[:1] * 2000 if inner else [], signature=t[1:])]
    if c == "(":
        fields = [values(f, rnd, depth + 1) for f in split_signature(t[1:-1])]
        return [dbus.Struct([rnd.choice(f) for f in fields], signature=t[1:-1])] if all(fields) else []
    return []


def cases(iface, member, sig, rnd):
    """(signature, arguments) pairs for one method."""
    out = []
    parts = split_signature(sig)
    per_arg = [values(p, rnd) for p in parts]
    if all(per_arg):
        for k in range(max([len(v) for v in per_arg] + [1])):
            out.append((sig, [v[k % len(v)] for v in per_arg]))
    # Wrong signatures: nothing, one argument too many, every argument a
    # text, every argument an integer inside a variant.
    out.append(("", []))
    good = out[0][1] if all(per_arg) and out else []
    out.append(((sig if all(per_arg) else "") + "s", list(good) + ["extra"]))
    out.append(("s" * max(1, len(parts)), ["x"] * max(1, len(parts))))
    out.append(("v" * max(1, len(parts)), [dbus.Int32(7, variant_level=1)] * max(1, len(parts))))
    return out


def worker(args):
    address, name, path, calls = args
    conn = dbus.bus.BusConnection(address)
    silent = []
    for iface, member, sig, params in calls:
        try:
            conn.call_blocking(name, path, iface, member, sig, tuple(params), timeout=CALL_TIMEOUT)
        except dbus.DBusException as e:
            if e.get_dbus_name() in ("org.freedesktop.DBus.Error.NoReply",
                                     "org.freedesktop.DBus.Error.Disconnected"):
                silent.append("%s.%s(%s): %s" % (iface, member, sig, e.get_dbus_name()))
        except (TypeError, ValueError):
            pass  # dbus-python refused to build the message: nothing was sent
    conn.close()
    return silent


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_pass(stack, seed):
    rnd = random.Random(seed)
    jobs = []
    for bus, name, path in SERVICES:
        address = stack.session_address if bus == "session" else stack.system_address
        conn = dbus.bus.BusConnection(address)
        methods, _ = introspect(conn, name, path)
        conn.close()
        calls = []
        for iface, member, sig in methods:
            if (iface, member) in SKIP:
                continue
            for s, params in cases(iface, member, sig, rnd):
                calls.append((iface, member, s, params))
        rnd.shuffle(calls)
        for w in range(WORKERS):
            jobs.append((address, name, path, calls[w::WORKERS]))
    with multiprocessing.get_context("fork").Pool(len(jobs)) as pool:
        silent = [s for part in pool.map(worker, jobs) for s in part]
    return silent


def test_every_method_answers_bad_input_and_nothing_grows(stack):
    stack.start_s3()
    # A small quarantine, so that memory the sanitizer holds back after a
    # free levels off within the first pass.
    stack.start_daemon(extra_env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=16"})
    stack.start_settings_standin(MODULES)
    sign_in(stack)
    daemon = stack.procs["daemon"].pid
    helper = stack.procs["helper"].pid

    silent = one_pass(stack, 1)
    assert not silent, "calls without a reply:\n" + "\n".join(silent[:20])
    assert stack.procs["daemon"].poll() is None, stack.output("daemon")[-3000:]
    assert stack.procs["helper"].poll() is None, stack.output("helper")[-3000:]
    after_first = rss_kib(daemon)

    silent = one_pass(stack, 1)
    assert not silent, "calls without a reply:\n" + "\n".join(silent[:20])
    assert stack.procs["daemon"].poll() is None, stack.output("daemon")[-3000:]
    assert stack.procs["helper"].poll() is None, stack.output("helper")[-3000:]
    after_second = rss_kib(daemon)
    # The first pass brings every pool and cache to its working size; the
    # same work again may not need more than a little slack on top.
    assert after_second <= after_first * 1.15 + 8192, (after_first, after_second)
    assert rss_kib(helper) > 0
