"""orreryctl end to end: the command-line tool against the daemon on the
local stack, two machines of one account sharing devcloud and the S3 store.

The first machine signs in, turns the switches on and synchronises; after
an edit `orreryctl sync` carries it. The second machine, already configured
differently, signs in: its first sync keeps its own settings as a backup
before the cloud's replace them. There `history` lists the versions and the
backup, and `restore` makes an older version, then the backup, current; the
first machine receives them."""

import json
import os
import stat
import subprocess
import uuid

import dbus
import pytest

from conftest import BUILD_DIR, DEMO_UID, SOURCE_DIR, account_prop, sign_in
from orrery_stack import Stack, wait_until
from sync_support import (SWITCHES, gap_wait, index, last_sync_time, module_object, state,
                          sync_iface, wait_synced)

TOOL = os.path.join(SOURCE_DIR, "tools/orreryctl/orreryctl")
MODULES = ["dock", "power"]


def ctl(stack, *args, stdin=None, timeout=120):
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["DBUS_SESSION_BUS_ADDRESS"] = stack.session_address
    r = subprocess.run(["/usr/bin/python3", TOOL] + list(args), capture_output=True, text=True,
                       env=env, timeout=timeout,
                       stdin=subprocess.DEVNULL if stdin is None else None, input=stdin)
    return r


def ctl_json(stack, *args, want=0):
    r = ctl(stack, "--json", *args)
    assert r.returncode == want, (args, r.returncode, r.stdout, r.stderr)
    return json.loads(r.stdout)


@pytest.fixture
def machines(tmp_path):
    a = Stack(SOURCE_DIR, BUILD_DIR, workdir=str(tmp_path / "a"))
    b = Stack(SOURCE_DIR, BUILD_DIR, workdir=str(tmp_path / "b"), machine_id=uuid.uuid4().hex)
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


def test_orreryctl_status_sync_switch_history_and_restore(machines):
    a, b = machines

    # ---- signed out ----
    st = ctl_json(a, "status")
    assert st["signed_in"] is False and st["account"] is None
    assert st["state"]["code"] == 0 and st["state"]["words"] == "not signed in"
    assert st["last_sync"] is None
    assert st["hardware_id"] == str(account_prop(a, "HardwareID"))
    for command in (["history", "dock"], ["sync"], ["restore", "dock", "x", "--yes"]):
        r = ctl(a, *command)
        assert r.returncode == 3, (command, r.stdout, r.stderr)
        assert "orreryctl login" in r.stderr
    # The new methods themselves refuse while signed out.
    for call in (lambda s: s.ListVersions("dock", timeout=30),
                 lambda s: s.Restore("dock", "before-first-sync", timeout=30),
                 lambda s: s.SyncNow(timeout=30)):
        with pytest.raises(dbus.exceptions.DBusException) as e:
            call(sync_iface(a))
        assert "not signed in" in e.value.get_dbus_message()

    # ---- machine a: sign in, switches, first sync ----
    sign_in(a)
    r = ctl(a, "switch", "no_such_switch", "on")
    assert r.returncode == 2 and "the switches are" in r.stderr
    for name in SWITCHES:
        assert ctl_json(a, "switch", name, "on") == {"switch": name, "enabled": True}
    r = ctl(a, "sync")  # master switch still off
    assert r.returncode == 1 and "orreryctl switch enabled on" in r.stderr, r.stderr
    assert ctl_json(a, "switch", "enabled", "on")["enabled"] is True  # queues a run
    first = wait_synced(a, 0)
    v1 = index(a, DEMO_UID)[0]["dock"]
    # Runs are 30 seconds apart: a sync asked for at once is refused with the wait.
    r = ctl(a, "sync")
    assert r.returncode == 1 and "try again in" in r.stderr, (r.stdout, r.stderr)

    # ---- an edit carried by `orreryctl sync` ----
    dock_with(a, icon_size=64)
    gap_wait(first)
    r = ctl(a, "sync")
    assert r.returncode == 0, (r.stdout, r.stderr, a.output("daemon")[-2000:])
    assert "Synchronising" in r.stdout and "Sync state: synchronised" in r.stdout, r.stdout
    second = last_sync_time(a)
    assert second > first
    v2 = index(a, DEMO_UID)[0]["dock"]
    assert v2 > v1 and module_object(a, DEMO_UID, "dock", v2)["icon_size"] == 64

    st = ctl_json(a, "status")
    assert st["signed_in"] is True and st["account"] == "demo" and st["region"] == "CN"
    assert st["state"] == {"code": 200, "message": "Synchronized", "words": "synchronised"}
    assert st["last_sync"] == second and st["last_sync_local"]
    assert all(st["switches"].values()) and set(st["switches"]) == set(SWITCHES) | {"enabled"}
    text = ctl(a, "status").stdout
    assert "Signed in:    yes" in text and "Account:      demo" in text
    assert "Sync state:   synchronised" in text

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
    wait_synced(b, 0)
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
    text = ctl(b, "history", "dock").stdout
    assert "this machine before its first sync" in text
    assert [line for line in text.splitlines() if line.startswith("*")][0].split()[1] == v2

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
    listed = history(b)
    cloud = [v["version"] for v in listed if not v["local_backup"]]
    assert cloud == [v3, v2, v1] and [v["version"] for v in listed if v["current"]] == [v3]

    # ---- restore the backup: b's own settings everywhere ----
    r = ctl(b, "--json", "restore", "dock", "before-first-sync", "--yes")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert json.loads(r.stdout)["restored"] is True
    v4 = index(a, DEMO_UID)[0]["dock"]
    assert v4 > v3 and module_object(a, DEMO_UID, "dock", v4) == own
    assert (b.settings("dock")["icon_size"], b.settings("dock")["position"]) == (32, "left")
    assert os.path.exists(backup)  # the backup stays for later

    # The first machine takes it at its next sync.
    gap_wait(second)
    r = ctl(a, "--json", "sync")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert json.loads(r.stdout)["state"]["code"] == 200
    assert a.settings("dock")["position"] == "left" and a.settings("dock")["icon_size"] == 32

    # ---- errors that say what to do ----
    r = ctl(a, "history", "no_such_module")
    assert r.returncode == 1 and "unknown module" in r.stderr and "dock" in r.stderr
    r = ctl(a, "history", "dock")
    assert "No versions" not in r.stdout  # a has no backup, the cloud versions are listed
    assert "this machine before its first sync" not in r.stdout
    r = ctl_json(a, "logout")
    assert r == {"signed_in": False}
    r = ctl(a, "--json", "history", "dock")
    assert r.returncode == 3 and json.loads(r.stdout)["status"] == 3
    assert wait_until(lambda: state(a)[0] == 0, 10)
