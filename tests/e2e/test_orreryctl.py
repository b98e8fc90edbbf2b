"""orreryctl end to end: the command-line tool against the daemon on the
local stack, two machines of one account sharing devcloud and the S3 store.

The first machine signs in, turns the switches on and synchronises; after
an edit `orreryctl diff` shows the change and `orreryctl sync` carries it,
while `orreryctl watch` follows the run. The second machine, already
configured differently, signs in: its first sync keeps its own settings as
a backup before the cloud's replace them. There `history` lists the
versions with the machine that uploaded each and the backup, `diff` shows
what a restore would change, and `restore` makes an older version, then
the backup, current; the first machine receives them. Along the way the
daemon's typed errors come out as exit statuses and hints, Ctrl-C ends the
tool without ending the daemon's run, and the completion offers the
versions the daemon lists."""

import json
import os
import pty
import re
import select
import signal
import stat
import subprocess
import threading
import time
import uuid

import dbus
import pytest

from conftest import BUILD_DIR, DEMO_UID, SOURCE_DIR, SignalRecorder, account_prop, sign_in
from orrery_stack import Stack, wait_until
from sync_support import (SWITCHES, gap_wait, index, last_sync_time, module_object, state,
                          sync_iface, wait_synced)
from test_orreryctl_cli import complete

TOOL = os.path.join(SOURCE_DIR, "tools/orreryctl/orreryctl")
MODULES = ["dock", "power"]
ERROR = "com.orrery.sync.Error."


def tool_env(stack, **extra):
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("NO_COLOR", None)
    env["DBUS_SESSION_BUS_ADDRESS"] = stack.session_address
    env.update(extra)
    return env


def ctl(stack, *args, stdin=None, timeout=120):
    r = subprocess.run(["/usr/bin/python3", TOOL] + list(args), capture_output=True, text=True,
                       env=tool_env(stack), timeout=timeout,
                       stdin=subprocess.DEVNULL if stdin is None else None, input=stdin)
    return r


def ctl_json(stack, *args, want=0):
    r = ctl(stack, "--json", *args)
    assert r.returncode == want, (args, r.returncode, r.stdout, r.stderr)
    return json.loads(r.stdout)


def ctl_on_tty(stack, *args, **env):
    """Runs the tool with its output on a terminal (a pseudo-terminal);
    returns the exit status and what the terminal received."""
    master, slave = pty.openpty()
    p = subprocess.Popen(["/usr/bin/python3", TOOL] + list(args), stdin=subprocess.DEVNULL,
                         stdout=slave, stderr=subprocess.DEVNULL,
                         env=tool_env(stack, TERM="xterm", **env))
    os.close(slave)
    out = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the tool closed its end
                break
            if not chunk:
                break
            out += chunk
    os.close(master)
    return p.wait(30), out.decode().replace("\r\n", "\n")


class Running:
    """The tool running in the background, its output lines collected as
    they come through the pipe."""

    def __init__(self, stack, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", TOOL] + list(args),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=tool_env(stack))
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, needle, timeout=30):
        return wait_until(lambda: any(needle in line for line in self.lines), timeout, 0.05)

    def interrupt(self):
        """Ctrl-C: the exit status, how long it took, and the error output."""
        started = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(20)
        took = time.monotonic() - started
        self.reader.join(5)
        return status, took, self.proc.stderr.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def name_machine(stack, hostname):
    """The machine name the helper reports (and the daemon keeps with what
    it uploads): /etc/hostname in the stack's root."""
    with open(os.path.join(stack.root, "etc/hostname"), "w") as f:
        f.write(hostname + "\n")


@pytest.fixture
def machines(tmp_path):
    a = Stack(SOURCE_DIR, BUILD_DIR, workdir=str(tmp_path / "a"))
    b = Stack(SOURCE_DIR, BUILD_DIR, workdir=str(tmp_path / "b"), machine_id=uuid.uuid4().hex)
    name_machine(a, "orrery-desk")
    name_machine(b, "orrery-laptop")
    try:
        a.start_buses()
        a.start_keyring()
        a.start_devcloud()
        a.start_s3()
        a.start_helper()
        a.start_daemon()
        a.start_settings_standin(MODULES)
        b.start_buses()
        b.start_keyring()
        b.use_servers(a)
        b.start_helper()
        yield a, b
    finally:
        for m in (b, a):
            m.close()


def dock_with(stack, **changes):
    doc = stack.settings("dock")
    doc.update(changes)
    stack.edit_settings("dock", doc)
    return doc


def history(stack, module="dock"):
    return ctl_json(stack, "history", module)["versions"]


def expect_error(stack, args, status, name, hint=None):
    """A refusal: the exit status, the daemon's error name in the JSON
    error, and the hint both there and on standard error."""
    r = ctl(stack, "--json=short", *args)
    assert r.returncode == status, (args, r.returncode, r.stdout, r.stderr)
    error = json.loads(r.stdout)
    assert error["status"] == status and error["error_name"] == ERROR + name, (args, error)
    if hint:
        assert hint in error["hint"] and hint in r.stderr, (args, error, r.stderr)
    return error


def diff_lines(stack, *args):
    r = ctl(stack, "diff", *args)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout.splitlines()


def versions_offered(stack, *words):
    return sorted(complete([TOOL] + list(words),
                           {"DBUS_SESSION_BUS_ADDRESS": stack.session_address}))


def test_orreryctl_status_sync_switch_history_and_restore(machines, tmp_path):
    a, b = machines

    # ---- signed out ----
    st = ctl_json(a, "status")
    assert st["signed_in"] is False and st["account"] is None
    assert st["state"]["code"] == 0 and st["state"]["words"] == "not signed in"
    assert st["last_sync"] is None
    assert st["hardware_id"] == str(account_prop(a, "HardwareID"))
    # No command is status, in every output form.
    assert ctl(a).stdout == ctl(a, "status").stdout
    assert json.loads(ctl(a, "--json=short").stdout) == st
    for command in (["history", "dock"], ["sync"], ["restore", "dock", "x", "--yes"],
                    ["diff", "dock"]):
        r = ctl(a, *command)
        assert r.returncode == 3, (command, r.stdout, r.stderr)
        assert "orreryctl login" in r.stderr
        expect_error(a, command, 3, "NotSignedIn", "orreryctl login")
    # The methods themselves refuse while signed out, by name.
    for call in (lambda s: s.ListVersions("dock", timeout=30),
                 lambda s: s.ListVersionsPage("dock", "", dbus.UInt32(5), timeout=30),
                 lambda s: s.Restore("dock", "before-first-sync", timeout=30),
                 lambda s: s.Diff("dock", "", timeout=30),
                 lambda s: s.SyncNow(timeout=30)):
        with pytest.raises(dbus.exceptions.DBusException) as e:
            call(sync_iface(a))
        assert e.value.get_dbus_name() == ERROR + "NotSignedIn"
        assert "not signed in" in e.value.get_dbus_message()

    # ---- machine a: sign in, switches, first sync ----
    sign_in(a)
    # Signed in, no run yet: never "synchronised" whatever State says.
    st = ctl_json(a, "status")
    assert st["last_sync"] is None and st["state"]["words"].startswith("not synchronised yet")
    assert "Sync state:   not synchronised yet" in ctl(a, "status").stdout
    r = ctl(a, "switch", "no_such_switch", "on")
    assert r.returncode == 2 and "the switches are" in r.stderr
    for name in SWITCHES:
        assert ctl_json(a, "switch", name, "on") == {"switch": name, "enabled": True}
    r = ctl(a, "sync")  # master switch still off
    assert r.returncode == 1 and "orreryctl switch enabled on" in r.stderr, r.stderr
    expect_error(a, ["sync"], 1, "SwitchedOff", "orreryctl switch enabled on")
    assert ctl_json(a, "switch", "enabled", "on")["enabled"] is True  # queues a run
    first = wait_synced(a, 0)
    v1 = index(a, DEMO_UID)[0]["dock"]
    # Runs are 30 seconds apart: a sync asked for at once is refused with the wait.
    r = ctl(a, "sync")
    assert r.returncode == 7 and "try again in" in r.stderr, (r.stdout, r.stderr)
    expect_error(a, ["sync"], 7, "TooSoon", "30 seconds apart")
    # The other refusals, each by its name.
    for args, name, hint in [
            (["history", "no_such_module"], "UnknownModule", "dock"),
            (["diff", "no_such_module"], "UnknownModule", "screen_edge"),
            (["restore", "dock", "17000000000000", "--yes"], "UnknownVersion",
             "orreryctl history dock"),
            (["restore", "dock", "not-a-version", "--yes"], "UnknownVersion",
             "orreryctl history dock"),
            (["diff", "dock", "17000000000000"], "UnknownVersion", "orreryctl history dock"),
            (["diff", "dock", "before-first-sync"], "UnknownVersion", None),  # a has no backup
            (["restore", "launcher", v1, "--yes"], "NoSettingsDaemon", "launcher")]:
        expect_error(a, args, 1, name, hint)
    # A module switched off: the hint names that switch.
    ctl_json(a, "switch", "dock", "off")
    expect_error(a, ["restore", "dock", v1, "--yes"], 1, "SwitchedOff",
                 "orreryctl switch dock on")
    ctl_json(a, "switch", "dock", "on")

    # ---- per-module status, from one SwitcherDump ----
    calls = SignalRecorder(a.session_address,
                           "type='method_call',interface='com.orrery.sync.Daemon'",
                           str(tmp_path / "status-calls.txt"))
    try:
        st = ctl_json(a, "status")
        wait_until(lambda: any("member=LastRun" in m for m in calls.blocks_of("method call")), 5)
        blocks = calls.blocks_of("method call")
    finally:
        calls.close()
    # The tool's own calls: those of the connection that asked for LastRun.
    tool = re.search(r"sender=(\S+)", [m for m in blocks if "member=LastRun" in m][-1]).group(1)
    members = [re.search(r"member=(\w+)", m).group(1) for m in blocks
               if "sender=%s " % tool in m]
    assert members.count("SwitcherDump") == 1 and "SwitcherGet" not in members, members
    assert members.count("RegisteredModules") == 1, members
    modules = {m["module"]: m for m in st["modules"]}
    assert set(modules) == set(SWITCHES)
    for name in MODULES:
        assert modules[name]["switch"] is True and modules[name]["registered"] is True
        assert modules[name]["last_run"]["code"] == 200
    # No settings daemon serves launcher here: not registered, left out of the run.
    assert modules["launcher"]["registered"] is False and modules["launcher"]["last_run"] is None
    text = ctl(a, "status").stdout.splitlines()
    assert [line.split() for line in text if line.startswith("dock ")] == [
        ["dock", "on", "yes", "synchronised"]]
    assert "no settings daemon" in [line for line in text if line.startswith("launcher ")][0]

    # ---- an edit: diff shows it, `orreryctl sync` carries it, watch follows ----
    dock_with(a, icon_size=64)
    assert diff_lines(a, "dock") == ["icon_size: 64 -> 48"]
    assert diff_lines(a, "dock", v1) == ["icon_size: 64 -> 48"]
    assert ctl_json(a, "diff", "dock")["differences"] == [
        {"setting": "icon_size", "local": 64, "version": 48}]
    gap_wait(first)
    watch = Running(a, "watch")
    try:
        assert watch.wait_line("state: synchronised"), watch.lines  # the state now
        r = ctl(a, "sync")
        assert r.returncode == 0, (r.stdout, r.stderr, a.output("daemon")[-2000:])
        assert "Synchronising" in r.stdout and "Sync state: synchronised" in r.stdout, r.stdout
        assert watch.wait_line("power: synchronised", 20), watch.lines
        status, took, err = watch.interrupt()
    finally:
        watch.close()
    assert status == 130 and took < 5, (status, took, err)
    lines = watch.lines
    running = [i for i, line in enumerate(lines) if line.endswith("state: synchronising")]
    ends = [i for i, line in enumerate(lines) if line.endswith(("dock: synchronised",
                                                                "power: synchronised"))]
    assert len(running) == 1 and len(ends) == 2 and running[0] < min(ends), lines
    assert all(line[:4].isdigit() and line[10] == " " for line in lines), lines  # timestamped
    second = last_sync_time(a)
    assert second > first
    v2 = index(a, DEMO_UID)[0]["dock"]
    assert v2 > v1 and module_object(a, DEMO_UID, "dock", v2)["icon_size"] == 64
    assert diff_lines(a, "dock") == ["No differences."]
    assert ctl_json(a, "diff", "dock")["differences"] == []
    assert diff_lines(a, "dock", v1) == ["icon_size: 64 -> 48"]
    # A setting only this machine has, inside an object: named with ".",
    # "(none)" for the version's side, no key for it in JSON.
    power = a.settings("power")
    a.edit_settings("power", dict(power, extra_setting={"nested": 1}))
    assert diff_lines(a, "power") == ["extra_setting.nested: 1 -> (none)"]
    assert ctl_json(a, "diff", "power")["differences"] == [
        {"setting": "extra_setting.nested", "local": 1}]
    a.edit_settings("power", power)

    st = ctl_json(a, "status")
    assert st["signed_in"] is True and st["account"] == "demo" and st["region"] == "CN"
    assert st["state"] == {"code": 200, "message": "Synchronized", "words": "synchronised"}
    assert st["last_sync"] == second and st["last_sync_local"]
    assert all(st["switches"].values()) and set(st["switches"]) == set(SWITCHES) | {"enabled"}
    text = ctl(a, "status").stdout
    assert "Signed in:    yes" in text and "Account:      demo" in text
    assert "Sync state:   synchronised" in text
    # Colour and legends on a terminal only, and never with NO_COLOR.
    assert "\033[" not in text
    status, shown = ctl_on_tty(a, "status")
    assert status == 0 and "\033[32msynchronised\033[0m" in shown, shown
    status, shown = ctl_on_tty(a, "status", NO_COLOR="1")
    assert status == 0 and "\033[" not in shown and "Sync state:   synchronised" in shown
    status, shown = ctl_on_tty(a, "history", "dock", NO_COLOR="1")
    assert status == 0 and "* the current version" in shown, shown
    assert "* the current version" not in ctl(a, "history", "dock").stdout

    # ---- machine b: configured differently, then signed in ----
    b.start_daemon()
    b.start_settings_standin(MODULES)
    own = dock_with(b, icon_size=32, position="left")
    b.start_mock_login_client()
    r = ctl(b, "login", "--timeout", "30")
    assert r.returncode == 0 and "Signed in as demo" in r.stdout, (r.stdout, r.stderr)
    for name in SWITCHES:
        sync_iface(b).SwitcherSet(name, True, timeout=30)
    sync_iface(b).SwitcherSet("enabled", True, timeout=30)
    b_first = wait_synced(b, 0)
    # The cloud's record went over b's own settings, which were kept first.
    assert b.settings("dock")["icon_size"] == 64
    backup = os.path.join(b.home, ".local/state/orrery-orreryid-daemon/backups/%d/dock.json"
                          % DEMO_UID)
    assert stat.S_IMODE(os.stat(backup).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(backup)).st_mode) == 0o700
    with open(backup) as f:
        assert json.load(f) == own
    # Never uploaded: no object in the store carries it.
    for name in a.s3_objects("sync/%d/" % DEMO_UID):
        assert b'"left"' not in a.s3_object(name), name
    # Power was the same on both machines: nothing replaced, no backup.
    assert not os.path.exists(os.path.join(os.path.dirname(backup), "power.json"))

    listed = history(b)
    assert [v["version"] for v in listed if not v["local_backup"]] == [v2, v1]
    assert [v["version"] for v in listed if v["current"]] == [v2]
    mine = [v for v in listed if v["local_backup"]]
    assert len(mine) == 1 and mine[0]["version"] == "before-first-sync"
    assert mine[0]["size"] == os.path.getsize(backup)
    # Both versions came from the first machine, and history says so.
    assert {v["version"]: v["machine"] for v in listed} == {
        v2: "orrery-desk", v1: "orrery-desk", "before-first-sync": None}
    text = ctl(b, "history", "dock").stdout
    assert "this machine before its first sync" in text
    assert [line for line in text.splitlines() if line.startswith("*")][0].split()[1] == v2
    assert [line.split()[-1] for line in text.splitlines() if v1 in line] == ["orrery-desk"]
    # The backup against what b has now: what restoring it would bring back.
    assert diff_lines(b, "dock", "before-first-sync") == [
        "icon_size: 64 -> 32", 'position: "bottom" -> "left"']
    assert diff_lines(b, "dock") == ["No differences."]
    # The completion offers the versions history lists.
    everything = sorted(v["version"] for v in listed)
    assert versions_offered(b, "restore", "dock", "") == everything
    assert versions_offered(b, "diff", "dock", "") == everything
    assert versions_offered(b, "history", "dock", "--before", "") == everything
    assert versions_offered(b, "restore", "dock", "before") == ["before-first-sync"]

    # ---- restore an older version on b ----
    r = ctl(b, "restore", "dock", v1)  # no terminal, no --yes
    assert r.returncode == 2 and "--yes" in r.stderr
    assert index(a, DEMO_UID)[0]["dock"] == v2
    r = ctl(b, "restore", "dock", "17000000000000")
    assert r.returncode == 1 and "orreryctl history dock" in r.stderr
    r = ctl(b, "restore", "dock", v1, "--yes")
    assert r.returncode == 0, (r.stdout, r.stderr, b.output("daemon")[-2000:])
    v3 = index(a, DEMO_UID)[0]["dock"]
    assert v3 > v2
    assert module_object(a, DEMO_UID, "dock", v3) == module_object(a, DEMO_UID, "dock", v1)
    assert b.settings("dock")["icon_size"] == module_object(a, DEMO_UID, "dock", v1)["icon_size"]
    assert diff_lines(b, "dock") == ["No differences."]
    assert diff_lines(b, "dock", v2) == ["icon_size: 48 -> 64"]
    listed = history(b)
    cloud = [v["version"] for v in listed if not v["local_backup"]]
    assert cloud == [v3, v2, v1] and [v["version"] for v in listed if v["current"]] == [v3]
    assert [v["machine"] for v in listed if v["version"] == v3] == ["orrery-laptop"]

    # ---- restore the backup: b's own settings everywhere ----
    r = ctl(b, "--json", "restore", "dock", "before-first-sync", "--yes")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert json.loads(r.stdout)["restored"] is True
    v4 = index(a, DEMO_UID)[0]["dock"]
    assert v4 > v3 and module_object(a, DEMO_UID, "dock", v4) == own
    assert (b.settings("dock")["icon_size"], b.settings("dock")["position"]) == (32, "left")
    assert os.path.exists(backup)  # the backup stays for later
    assert diff_lines(b, "dock", "before-first-sync") == ["No differences."]

    # ---- Ctrl-C while waiting for a run: the tool ends, the run goes on ----
    gap_wait(b_first)
    sync = Running(b, "sync")
    try:
        assert sync.wait_line("Sync asked for"), (sync.lines, sync.proc.stderr)
        status, took, err = sync.interrupt()
    finally:
        sync.close()
    assert status == 130 and took < 5, (status, took, err)
    assert "interrupted; the run goes on in the daemon" in err, err
    wait_synced(b, b_first)

    # The first machine takes it at its next sync (power switched off there
    # first: the run says so for that module).
    ctl_json(a, "switch", "power", "off")
    gap_wait(second)
    r = ctl(a, "--json", "sync")
    assert r.returncode == 0, (r.stdout, r.stderr)
    done = json.loads(r.stdout)
    assert done["state"]["code"] == 200
    assert {m["module"]: m["code"] for m in done["modules"]} == {"dock": 200, "power": 0}
    assert a.settings("dock")["position"] == "left" and a.settings("dock")["icon_size"] == 32
    power = [line for line in ctl(a, "status").stdout.splitlines() if line.startswith("power ")]
    assert power[0].split()[:4] == ["power", "off", "yes", "not"], power
    assert "switched off" in power[0]

    # ---- errors that say what to do ----
    r = ctl(a, "history", "no_such_module")
    assert r.returncode == 1 and "unknown module" in r.stderr and "dock" in r.stderr
    r = ctl(a, "history", "dock")
    assert "No versions" not in r.stdout  # a has no backup, the cloud versions are listed
    assert "this machine before its first sync" not in r.stdout

    # A daemon that does not answer: Ctrl-C ends the wait at once.
    daemon = a.procs["daemon"].pid
    os.kill(daemon, signal.SIGSTOP)
    try:
        stuck = Running(a, "status")
        try:
            time.sleep(1)
            assert stuck.proc.poll() is None
            status, took, err = stuck.interrupt()
        finally:
            stuck.close()
    finally:
        os.kill(daemon, signal.SIGCONT)
    assert status == 130 and took < 5 and "interrupted" in err, (status, took, err)

    r = ctl_json(a, "logout")
    assert r == {"signed_in": False}
    r = ctl(a, "--json", "history", "dock")
    assert r.returncode == 3 and json.loads(r.stdout)["status"] == 3
    assert wait_until(lambda: state(a)[0] == 0, 10)
    # Signed out, the completion offers no versions and says nothing.
    assert versions_offered(a, "restore", "dock", "") == []
