"""The settings synchronisation end to end: the daemon with its sync service,
the settings-daemon stand-in, the keyring, devcloud and the S3 store behind
the strict signature check."""

import json
import os
import time
import urllib.request

import dbus
import pytest

from conftest import DEMO_UID, account_prop, sign_in
from orrery_stack import wait_until
from sync_support import (CLOUD, MODULES, SYNC, cloud_iface, enable_all, index, last_sync_file,
                          last_sync_time, module_object, state, sync_iface, wait_synced)


@pytest.fixture
def sync_stack(stack):
    stack.start_s3()
    stack.start_daemon()
    stack.start_settings_standin(MODULES)
    return stack


def devcloud(stack, path, body=None):
    origin = "http://127.0.0.1:%d" % stack.devcloud_urls["port"]
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(origin + path, data=data, method="GET" if body is None else "POST")
    return json.loads(urllib.request.urlopen(req, timeout=10).read() or b"{}")


def script(stack, method, path, status, body="", times=1):
    for _ in range(times):
        devcloud(stack, "/_devcloud/script",
                 {"method": method, "path": path, "status": status, "body": body})


def test_sign_in_then_first_sync_uploads_every_module_and_publishes_the_state(sync_stack, recorder):
    stack = sync_stack
    changes = recorder("type='signal',interface='org.freedesktop.DBus.Properties',"
                       "path='/com/orrery/sync/Daemon'", "sync-props")
    assert state(stack) == (0, "")
    sign_in(stack)
    assert wait_until(lambda: state(stack) == (200, "Synchronized"), 10)

    # The run 30 seconds after the sign-in finds the master switch of a new
    # account off: State passes through 100, nothing is stored, the time
    # stays 0 and no gap is recorded.
    assert wait_until(lambda: any("Synchronizing" in b for b in changes.blocks()), 60), \
        stack.output("daemon")[-2000:]
    assert wait_until(lambda: state(stack) == (200, "Synchronized"), 10)
    assert last_sync_time(stack) == 0
    assert stack.s3_objects() == []

    # Switches on: the master switch queues a run at once (no gap after a
    # run that did not synchronise).
    enable_all(stack)
    when = wait_synced(stack, 0, 60)
    with open(last_sync_file(stack, DEMO_UID)) as f:
        assert int(f.read()) == when

    idx, _ = index(stack, DEMO_UID)
    assert idx is not None
    names = stack.s3_objects("sync/%d/" % DEMO_UID)
    assert len([n for n in names if "/index." in n]) == 1
    for m in MODULES:
        assert idx[m], m
        assert module_object(stack, DEMO_UID, m, idx[m]) == stack.settings(m)
    # Each module gets its own data back.
    got = {e["module"]: json.loads(e["data"]) for e in stack.set_log()}
    assert set(got) == set(MODULES)
    for m in MODULES:
        assert got[m] == stack.settings(m)
    # Registered modules only: nothing for the modules without a settings daemon.
    assert not idx["launcher"] and not idx["network"]

    assert sync_iface(stack).IsOnline(timeout=30)


def test_switch_rules_and_the_mirrored_master_switch(sync_stack, recorder):
    stack = sync_stack
    sign_in(stack)
    enable_all(stack)
    before = wait_synced(stack, 0, 60)
    s = sync_iface(stack)
    cloud = cloud_iface(stack)
    assert cloud.SwitcherGet("enabled", timeout=30)

    calls = recorder("type='method_call',member='SwitcherSet'", "switcher-calls")
    signals = recorder("type='signal',member='SwitcherChange'", "switcher-signals")

    def count(rec, needle):
        return sum(1 for b in rec.blocks() if needle in b)

    # Already on: no signal, no call to the cloud service, no run.
    s.SwitcherSet("enabled", True, timeout=30)
    # A module switch: its signal, no run.
    s.SwitcherSet("dock", False, timeout=30)
    assert wait_until(lambda: count(signals, "path=/com/orrery/sync/Daemon") == 1, 5)
    dock = [b for b in signals.blocks() if "path=/com/orrery/sync/Daemon" in b][0]
    assert 'string "dock"' in dock and "boolean false" in dock
    # A name that is not a switch.
    with pytest.raises(dbus.DBusException) as e:
        s.SwitcherSet("foo", True, timeout=30)
    assert e.value.get_dbus_name() == SYNC + ".SwitcherSet"
    assert "invalid Switcher name: foo" in e.value.get_dbus_message()
    assert not s.SwitcherGet("foo", timeout=30)

    # The master switch off: the cloud service follows, its call back
    # finds the switch already off, and the exchange stops there.
    s.SwitcherSet("enabled", False, timeout=30)
    assert wait_until(lambda: not cloud.SwitcherGet("enabled", timeout=30), 5)
    time.sleep(1)
    blocks = calls.blocks_of("method call")
    to_sync = [b for b in blocks if "interface=" + SYNC in b]
    to_cloud = [b for b in blocks if "interface=" + CLOUD in b]
    # The test's four calls and the cloud service's one call back; one call
    # to the cloud service.
    assert len(to_sync) == 5, blocks
    assert len(to_cloud) == 1, blocks
    assert json.loads(s.SwitcherDump(timeout=30))["enabled"] is False
    assert last_sync_time(stack) == before
    assert state(stack) == (200, "Synchronized")


def test_a_failed_connection_shows_1004_about_three_seconds_later(sync_stack, recorder):
    stack = sync_stack
    sign_in(stack)
    changes = recorder("type='signal',interface='org.freedesktop.DBus.Properties',"
                       "path='/com/orrery/sync/Daemon'", "sync-props")
    script(stack, "GET", "/cloud/api/v1/backend", 500, "backend down", times=3)
    enable_all(stack)
    assert wait_until(lambda: any("Synchronizing" in b for b in changes.blocks()), 30)
    started = time.monotonic()
    assert wait_until(lambda: state(stack)[0] == 1004, 30), state(stack)
    assert time.monotonic() - started >= 2.5
    err = json.loads(state(stack)[1])
    assert err["code"] == 1004 and err["module"] == "" and err["message"]
    assert last_sync_time(stack) == 0


def test_is_online_reports_the_servers_answer(sync_stack):
    stack = sync_stack
    s = sync_iface(stack)
    with pytest.raises(dbus.DBusException) as e:
        s.IsOnline(timeout=30)
    assert e.value.get_dbus_name() == SYNC + ".IsOnline"
    sign_in(stack)
    assert s.IsOnline(timeout=30) is True or bool(s.IsOnline(timeout=30))
    hw = str(account_prop(stack, "HardwareID"))
    script(stack, "GET", "/sync/api/v1/machines/" + hw, 500, "machine store down")
    with pytest.raises(dbus.DBusException) as e:
        s.IsOnline(timeout=30)
    assert e.value.get_dbus_name() == SYNC + ".IsOnline"
    assert e.value.get_dbus_message() == "machine store down"


def test_an_account_outside_cn_never_synchronises(sync_stack):
    stack = sync_stack
    devcloud(stack, "/_devcloud/seed", {"accounts": [{
        "username": "hk", "uid": 2002, "nexusid": "nexus-hk-2002", "openid": "open-hk",
        "region": "HK"}]})
    code = devcloud(stack, "/_devcloud/code", {"username": "hk"})["code"]
    stack.start_mock_login_client(code=code)
    stack.session_conn().get_object("com.orrery.orreryid", "/com/orrery/orreryid").Login(
        dbus_interface="com.orrery.orreryid")
    assert wait_until(lambda: bool(account_prop(stack, "IsLogin")), 20)
    enable_all(stack)
    assert wait_until(lambda: "region=HK" in open(stack.daemon_log(), errors="replace").read(), 20)
    assert state(stack) == (200, "Synchronized")
    assert last_sync_time(stack) == 0
    assert stack.s3_objects() == []


def test_killed_mid_run_the_next_start_heals(sync_stack):
    stack = sync_stack
    sign_in(stack)
    enable_all(stack)
    first = wait_synced(stack, 0, 60)
    idx, _ = index(stack, DEMO_UID)

    # An edit, then a run that hangs on the settings daemon of power and
    # is killed there.
    dock = stack.settings("dock")
    dock["icon_size"] = 64
    stack.edit_settings("dock", dock)
    with open(os.path.join(stack.settings_dir, "power.hang"), "w") as f:
        f.write("3600")
    time.sleep(max(0, first + 31 - time.time()))
    gets = stack.output("standin").count("Get power")
    sync_iface(stack).SwitcherSet("enabled", False, timeout=30)
    sync_iface(stack).SwitcherSet("enabled", True, timeout=30)
    assert wait_until(lambda: stack.output("standin").count("Get power") > gets, 30)
    # Dock, handled before power, is uploaded; the index is not written yet.
    assert index(stack, DEMO_UID)[0] == idx
    stack.stop("daemon", sig=9)
    os.unlink(os.path.join(stack.settings_dir, "power.hang"))

    # The restarted daemon runs about 30 seconds after start (signed in).
    stack.start_daemon()
    wait_synced(stack, first, 90)
    idx2, _ = index(stack, DEMO_UID)
    assert module_object(stack, DEMO_UID, "dock", idx2["dock"])["icon_size"] == 64
    for m in MODULES:
        assert module_object(stack, DEMO_UID, m, idx2[m]) == stack.settings(m)
    assert idx2["power"] == idx["power"]
