"""The account service as the desktop sees it: the helper and the session
daemon on private buses, signing in through the login client."""

import json
import os
import signal
import subprocess
import time

import dbus
import pytest

from conftest import (ACCOUNT, ACCOUNT_PATH, CLOUD, CLOUD_PATH, DEMO_NEXUS, DEMO_UID, HELPER,
                      HELPER_PATH, account, account_prop, sign_in, wait_until)

USERINFO_KEYS = {"UserID", "Username", "Nickname", "ProfileImage", "Region", "HardwareID", "Phone",
                 "Mobile", "Email", "WechatNickname", "IsLoggedIn"}


def helper_hardware(stack):
    obj = stack.system_conn().get_object(HELPER, HELPER_PATH)
    return obj.GetHardware(dbus_interface=HELPER)


def test_hardware_id_and_signed_out_state(stack):
    stack.start_daemon()
    hw = helper_hardware(stack)
    assert len(hw[0]) == 64
    assert account_prop(stack, "HardwareID") == hw[0]
    assert account_prop(stack, "IsLogin") is False or account_prop(stack, "IsLogin") == 0
    info = account_prop(stack, "UserInfo")
    assert set(info.keys()) == USERINFO_KEYS
    assert info["UserID"] == 0 and info["IsLoggedIn"] == 0
    assert isinstance(info["UserID"], dbus.Int64)
    assert bytes(account(stack).Get()) == b""  # nobody signed in: empty, not an error


def test_sign_in_publishes_profile_and_login_state(stack, recorder):
    stack.start_daemon()
    props = recorder("type='signal',interface='org.freedesktop.DBus.Properties',"
                     "member='PropertiesChanged',path='/com/orrery/orreryid'", "props")
    sign_in(stack)
    mock = stack.session_conn().get_object("com.orrery.orreryid.Client", "/com/orrery/orreryid/Client")
    calls = [str(c[1]) for c in mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")]
    assert calls[:2] == ["Register", "Authorize"]
    info = account_prop(stack, "UserInfo")
    assert info["UserID"] == DEMO_UID and info["IsLoggedIn"] == 1
    assert info["Username"] == "demo" and info["Region"] == "CN"
    assert wait_until(lambda: {"IsLogin", "UserInfo"} <= {n for c in props.changed_properties() for n in c}, 10)
    assert all(len(c) == 1 for c in props.changed_properties())

    data = json.loads(bytes(account(stack).Get()))
    assert list(data.keys()) == sorted(data.keys())
    assert data["NexusID"] == DEMO_NEXUS and data["UserID"] == DEMO_UID and data["IsLoggedIn"] is True
    assert data["Mobile"] == data["Phone"]

    # A second identical sign-in announces no property change.
    seen = len(props.changed_properties())
    account(stack).Login()
    time.sleep(2)
    assert len(props.changed_properties()) == seen


def test_set_rules(stack):
    stack.start_daemon()
    acc = account(stack)
    with pytest.raises(dbus.DBusException) as e:
        acc.Set(dbus.Dictionary({}, signature="sv"))
    assert e.value.get_dbus_name() == "com.orrery.orreryid.Set"
    assert e.value.get_dbus_message() == "wrong session data"
    with pytest.raises(dbus.DBusException) as e:
        acc.Set(dbus.Dictionary({"client_id": dbus.Int32(5)}, signature="sv"))
    assert e.value.get_dbus_name() == "com.orrery.orreryid.Set"

    # The configured client ID only stores.
    stack.start_mock_login_client()
    mock = stack.session_conn().get_object("com.orrery.orreryid.Client", "/com/orrery/orreryid/Client")
    acc.Set(dbus.Dictionary({"client_id": "orrery-desktop-client", "nexusid": "n-1",
                             "session_id": "s-secret-1"}, signature="sv"))
    time.sleep(1)
    assert mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock") == []
    assert account_prop(stack, "IsLogin") in (False, 0)  # published at the next login change
    # Another client while the cloud service is signed out starts the sign-in.
    acc.Set(dbus.Dictionary({"client_id": "web-client", "nexusid": "n-1", "session_id": "s-secret-1"},
                            signature="sv"))
    assert wait_until(lambda: len(mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")) >= 2, 10)
    assert wait_until(lambda: bool(account_prop(stack, "IsLogin")), 20)
    # Another client while the cloud service is signed in (OpenID set) only stores.
    registers = len(mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock"))
    acc.Set(dbus.Dictionary({"client_id": "web-client", "nexusid": "n-2", "session_id": "s-secret-2"},
                            signature="sv"))
    time.sleep(1)
    assert len(mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")) == registers
    assert json.loads(bytes(acc.Get()))["NexusID"] == "n-2"
    log = open(stack.daemon_log(), encoding="utf-8", errors="replace").read()
    assert "s-secret-1" not in log and "s-secret-2" not in log


def test_restricted_method_refuses_other_programs(stack):
    stack.start_daemon()
    with pytest.raises(dbus.DBusException) as e:
        account(stack).FlushUseInfo()
    assert e.value.get_dbus_name() == "org.freedesktop.DBus.Error.Failed"
    assert e.value.get_dbus_message() == '{"code":7503,"msg":"access forbidden","data":null}'


def test_sign_out_clears_everything_and_restart_restores(stack):
    stack.start_daemon()
    sign_in(stack)
    # Restarting while signed in restores the session from the keyring.
    stack.stop("daemon")
    stack.start_daemon()
    assert wait_until(lambda: bool(account_prop(stack, "IsLogin")), 10)
    assert account_prop(stack, "UserInfo")["UserID"] == DEMO_UID

    account(stack).Logout()
    assert wait_until(lambda: not account_prop(stack, "IsLogin"), 10)
    info = account_prop(stack, "UserInfo")
    assert info["UserID"] == 0 and info["Username"] == ""
    assert bytes(account(stack).Get()) == b""
    stack.stop("daemon")
    stack.start_daemon()
    time.sleep(1)
    assert not account_prop(stack, "IsLogin")


def test_second_daemon_exits_with_status_1(stack):
    stack.start_daemon()
    second = subprocess.run([stack.binary("daemon")], env=stack.env(), capture_output=True, timeout=60)
    assert second.returncode == 1
    assert b"quit with another process running" in second.stdout + second.stderr


def test_without_helper_start_up_ends_with_status_0(stack):
    stack.stop("helper")
    p = stack.start_daemon(wait=False)
    assert p.wait(60) == 0
    assert "failed to get hardware info:" in stack.output("daemon")
    assert not stack.has_name("session", ACCOUNT)


def test_bad_input_never_crashes(stack):
    stack.start_daemon()
    acc = account(stack)
    conn = stack.session_conn()
    bad_calls = [
        ("Set", "s", ["not a map"]),
        ("Set", "a{ss}", [dbus.Dictionary({"client_id": "x"}, signature="ss")]),
        ("Get", "s", ["extra"]),
        ("FlushUseInfo", "i", [dbus.Int32(1)]),
        ("Nope", "", []),
    ]
    for member, sig, args in bad_calls:
        with pytest.raises(dbus.DBusException):
            conn.call_blocking(ACCOUNT, ACCOUNT_PATH, ACCOUNT, member, sig, args, timeout=30)
    huge = dbus.Dictionary({"k%07d" % i: dbus.String("v") for i in range(60000)}, signature="sv")
    with pytest.raises(dbus.DBusException):
        acc.Set(huge)  # no client_id
    assert account_prop(stack, "HardwareID")


def test_daemon_survives_its_peers_failing(stack):
    stack.start_daemon()
    port = stack.devcloud_urls["port"]
    # The reference servers die in the middle of a sign-in: the sign-in
    # fails, the daemon stays up, and the next attempt works.
    stack.stop("devcloud")
    stack.start_mock_login_client()
    account(stack).Login()
    time.sleep(2)
    assert stack.procs["daemon"].poll() is None
    assert not account_prop(stack, "IsLogin")
    stack.start_devcloud(["--port", str(port), "--seed",
                          stack.source_dir + "/tools/devcloud/demo-seed.json"])
    account(stack).Login()
    assert wait_until(lambda: bool(account_prop(stack, "IsLogin")), 20)

    # The helper restarts: the daemon goes on serving.
    stack.stop("helper")
    stack.start_helper()
    assert account_prop(stack, "HardwareID")

    # The keyring stops answering for a while, then comes back.
    os.kill(stack.keyring_pid, signal.SIGSTOP)
    try:
        account(stack).Logout()
        time.sleep(3)
        assert stack.procs["daemon"].poll() is None
    finally:
        os.kill(stack.keyring_pid, signal.SIGCONT)
    assert wait_until(lambda: not account_prop(stack, "IsLogin"), 20)
    account(stack).Login()
    assert wait_until(lambda: bool(account_prop(stack, "IsLogin")), 20)


def test_idle_exit_only_while_signed_out(stack):
    p = stack.start_daemon(extra_env={"ORRERY_IDLE_LIMIT_SECONDS": "3"})
    assert p.wait(30) == 0  # nobody signed in: ends after one idle period
    assert "退出前..." in stack.output("daemon")

    p = stack.start_daemon(extra_env={"ORRERY_IDLE_LIMIT_SECONDS": "3"})
    sign_in(stack)
    time.sleep(8)
    assert p.poll() is None  # signed in: never ends by idleness

    # Signed out again: the next idle period ends it.
    account(stack).Logout()
    assert p.wait(30) == 0
    assert "退出前..." in stack.output("daemon")


def test_stale_lock_file_does_not_stop_a_new_instance(stack):
    p = stack.start_daemon()
    os.killpg(p.pid, signal.SIGKILL)
    p.wait(10)
    lock = os.path.join(stack.tmp, "orrery-orreryid-daemon-%d.lock" % os.getuid())
    assert os.path.exists(lock)
    stack.procs.pop("daemon", None)
    stack.start_daemon()
    assert stack.procs["daemon"].poll() is None


@pytest.mark.parametrize("sig,status,end_line", [
    (signal.SIGINT, 0, True), (signal.SIGUSR1, 0, True), (signal.SIGQUIT, 0, True),
    (signal.SIGTERM, -signal.SIGTERM, False)])
def test_signals_end_the_daemon(stack, sig, status, end_line):
    p = stack.start_daemon()
    p.send_signal(sig)
    assert p.wait(30) == status
    log = open(stack.daemon_log(), encoding="utf-8", errors="replace").read()
    ended = any("\tDEBUG\t" in line and "end=================" in line for line in log.splitlines())
    assert ended == end_line


def devcloud_script(stack, method, path, body, status=200):
    """Queues one answer of the reference servers for method and path."""
    import urllib.request
    req = urllib.request.Request(
        "http://127.0.0.1:%d/_devcloud/script" % stack.devcloud_urls["port"],
        data=json.dumps({"method": method, "path": path, "status": status,
                         "body": json.dumps(body)}).encode(),
        headers={"Content-Type": "application/json"}, method="POST")
    urllib.request.urlopen(req, timeout=10).read()


def test_profile_changes_reach_the_account_service_through_user_data(stack, recorder):
    """A new nickname or a renewal changes the profile without a sign-in or
    sign-out: only the watcher of the cloud service's UserData republishes
    it in the account service."""
    stack.start_daemon()
    states = recorder("type='signal',interface='com.orrery.orreryid',member='LoginState'", "states")
    # The first renewal after the sign-in (its last renewal time is unset)
    # brings a profile the server changed meanwhile.
    devcloud_script(stack, "GET", "/cloud/api/v0/refresh", {
        "result": True, "code": 0, "msg": "", "data": {
            "token": "renewed-token", "expiry": "2099-01-01T00:00:00Z",
            "info": {"UID": DEMO_UID, "UserName": "demo", "NickName": "Renewed", "Region": "CN"}}})
    sign_in(stack)
    assert wait_until(lambda: account_prop(stack, "UserInfo")["Nickname"] == "Renewed", 20), \
        stack.output("daemon")
    cloud = dbus.Interface(stack.session_conn().get_object(CLOUD, CLOUD_PATH), CLOUD)
    assert cloud.SetNickname("\u3000Neo ")
    assert wait_until(lambda: account_prop(stack, "UserInfo")["Nickname"] == "Neo", 10)
    # One LoginState, the sign-in's: nothing else republished the profile.
    assert len([b for b in states.blocks() if "member=LoginState" in b]) == 1
