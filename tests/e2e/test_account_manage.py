"""The account service's management, binding and unlock methods as the
control center, the lock screen and other programs call them: the built
daemon and helper on private buses, devcloud as the servers.

The service knows its callers by the program behind /proc/PID/exe, which no
test root redirects. An admitted caller is therefore a copy of busctl
installed at the admitted path for the duration of one test and removed
afterwards; an existing file is never replaced (the test is skipped), and a
lock keeps tests that install such copies from overlapping."""

import fcntl
import json
import os
import re
import shutil
import subprocess
import time
import urllib.parse
import urllib.request

import dbus
import pytest

from conftest import (ACCOUNT, ACCOUNT_PATH, DEMO_NEXUS, HELPER, HELPER_PATH, account, account_prop,
                      sign_in, wait_until)

CONTROL_CENTER = "/usr/bin/lux-control-center"
LOCK_SCREEN = "/usr/bin/lux-lock"
CALLERS_LOCK = "/tmp/orrery-installed-callers.lock"
FORBIDDEN = {"code": 7503, "msg": "access forbidden", "data": None}
PARAM_INVALID = {"code": 7501, "msg": "param invalid", "data": None}
QUICK_SYNC_LINE = "进入控制中心dbus接口信号触发结束"


class Callers:
    def __init__(self, stack):
        self.stack = stack
        self.installed = []
        self.made_dirs = []

    def install(self, path):
        if os.path.lexists(path):
            pytest.skip("%s exists on this machine; not replaced" % path)
        parent = os.path.dirname(path)
        missing = []
        while not os.path.isdir(parent):
            missing.append(parent)
            parent = os.path.dirname(parent)
        for d in reversed(missing):
            os.mkdir(d)
            self.made_dirs.append(d)
        try:
            shutil.copy2("/usr/bin/busctl", path)
        except OSError as e:
            pytest.skip("cannot install %s: %s" % (path, e))
        self.installed.append(path)
        return path

    def call(self, path, method, sig="", *args):
        """(True, first result) or (False, error message) of one call made
        by the program at path."""
        argv = [path, "--address=" + self.stack.session_address, "--json=short", "call", ACCOUNT,
                ACCOUNT_PATH, ACCOUNT, method]
        if sig:
            argv += [sig] + [str(a) for a in args]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            msg = r.stderr.strip()
            return False, msg[len("Call failed: "):] if msg.startswith("Call failed: ") else msg
        out = json.loads(r.stdout) if r.stdout.strip() else {"data": []}
        return True, out["data"][0] if out["data"] else None

    def close(self):
        for path in self.installed:
            os.remove(path)
        for d in reversed(self.made_dirs):
            try:
                os.rmdir(d)
            except OSError:
                pass


@pytest.fixture
def callers(stack):
    with open(CALLERS_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        c = Callers(stack)
        try:
            yield c
        finally:
            c.close()


def devcloud(stack, path, body=None, method=None):
    origin = "http://127.0.0.1:%d" % stack.devcloud_urls["port"]
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(origin + path, data=data, method=method or ("POST" if data else "GET"))
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"null")


def requests_to(stack, full_path):
    return [r for r in devcloud(stack, "/_devcloud/requests") if r["full_path"] == full_path]


def script(stack, method, path, status=200, body=""):
    devcloud(stack, "/_devcloud/script", {"method": method, "path": path, "status": status, "body": body})


def own_call(stack, method, *args):
    """A call from this test's own program (the Python interpreter): (True,
    result), or (False, the text of a coded error or "name: text" of any
    other error)."""
    try:
        return True, getattr(account(stack), method)(*args)
    except dbus.DBusException as e:
        if e.get_dbus_name() == "org.freedesktop.DBus.Error.Failed":
            return False, e.get_dbus_message()
        return False, e.get_dbus_name() + ": " + e.get_dbus_message()


def coded(error):
    ok, msg = error
    assert not ok, msg
    return json.loads(msg)


def daemon_log(stack):
    with open(stack.daemon_log(), encoding="utf-8", errors="replace") as f:
        return f.read()


def test_control_center_manages_the_account(stack, callers):
    stack.start_daemon()
    sign_in(stack)
    cc = callers.install(CONTROL_CENTER)

    assert coded(callers.call(cc, "Checkpwd", "s", "wrong")) == {
        "code": 7520, "msg": "password error", "data": {"remain": 4}}
    ok, token = callers.call(cc, "Checkpwd", "s", "demo-password")
    assert ok and token.startswith("pt-"), token

    # A new phone number: code, then the change with the password token; the
    # published profile follows through the session renewal.
    assert callers.call(cc, "SendCode", "s", "13800000009") == (True, '{"cd":60}')
    assert coded(callers.call(cc, "SendCode", "s", "13800000009"))["code"] == 7513
    code = devcloud(stack, "/_devcloud/sent-code?target=13800000009")["code"]
    assert coded(callers.call(cc, "UpdatePhoneEmail", "ssss", "13800000009", "bad", token, ""))["code"] == 7521
    assert callers.call(cc, "UpdatePhoneEmail", "ssss", "13800000009", code, token, "") == (
        True, '{"phone_or_email":"13800000009","type":"phone"}')
    assert wait_until(lambda: account_prop(stack, "UserInfo")["Phone"] == "13800000009", 10)

    devcloud(stack, "/_devcloud/device", {"username": "demo", "device": {
        "id": "d1", "nexusid": DEMO_NEXUS, "osVersion": "6.0", "hostName": "desk", "deviceType": 1,
        "deviceModel": "m1", "deviceCode": "c1"}})
    assert callers.call(cc, "DeviceList", "ii", 1, 10) == (True, (
        '{"list":[{"deviceCode":"c1","deviceModel":"m1","deviceType":1,"hostName":"desk","id":"d1",'
        '"osVersion":"6.0","nexusid":"%s"}],"page":{"page_index":1,"page_size":10,"total":1}}' % DEMO_NEXUS))
    assert callers.call(cc, "DeviceRemove", "s", "d1") == (True, None)
    assert coded(callers.call(cc, "DeviceRemove", "s", "d1"))["code"] == 7504

    assert coded(callers.call(cc, "UnBindPlatform", "s", "qq")) == {
        "code": 7501, "msg": "params format error", "data": None}
    assert callers.call(cc, "UnBindPlatform", "s", "wechat") == (True, None)
    assert len(requests_to(stack, "/account/api//daemon/unbindplatform/wechat")) == 1

    ok, meta = callers.call(cc, "MeteInfo")
    assert ok and list(json.loads(meta).keys()) == [
        "region", "username", "nickname", "phoneNumber", "email", "profileImage", "passwordEmpty",
        "encryptPhoneNumber", "encryptEmail"]
    assert json.loads(meta)["passwordEmpty"] is False

    assert coded(callers.call(cc, "SetPassword", "s", "other-pw"))["code"] == 7501
    assert callers.call(cc, "ResetPassword", "ss", "demo-password", "new-pw") == (True, None)
    assert callers.call(cc, "Checkpwd", "s", "new-pw")[0]

    # No password, code or token in the daemon's log.
    log = daemon_log(stack)
    for secret in ("demo-password", "new-pw", "other-pw", token, code):
        assert secret not in log, secret


def test_other_programs_are_refused_before_any_server_call(stack, callers):
    stack.start_daemon()
    sign_in(stack)
    lock_screen = callers.install(LOCK_SCREEN)
    devcloud(stack, "/_devcloud/requests/clear", {})
    restricted = [("Checkpwd", "s", "demo-password"), ("SetPassword", "s", "x"),
                  ("ResetPassword", "ss", "a", "b"), ("SendCode", "s", "13800000009"),
                  ("UpdatePhoneEmail", "ssss", "13800000009", "1", "t", ""),
                  ("UnBindPlatform", "s", "wechat"), ("DeviceList", "ii", 1, 10),
                  ("DeviceRemove", "s", "d1"), ("BindLocalUUid", "ss", "u-1", "Alice"),
                  ("UnBindLocalUUid", "s", "ubid-1")]
    for method, sig, *args in restricted:
        assert coded(callers.call(lock_screen, method, sig, *args)) == FORBIDDEN, method
        assert coded(own_call(stack, method, *args)) == FORBIDDEN, method
    assert coded(own_call(stack, "LocalBindCheck", "u-1")) == FORBIDDEN
    # The binding methods look at their arguments before the caller.
    assert coded(own_call(stack, "BindLocalUUid", "u-1", "")) == PARAM_INVALID
    assert coded(own_call(stack, "UnBindLocalUUid", "")) == PARAM_INVALID
    assert coded(own_call(stack, "LocalBindCheck", "")) == PARAM_INVALID
    assert [r for r in devcloud(stack, "/_devcloud/requests") if r["server"] == "account"] == []

    # Anyone may read the meta information and the server's key.
    assert own_call(stack, "MeteInfo")[0]
    ok, pem = own_call(stack, "GetRSAKey")
    assert ok and pem.startswith("-----BEGIN PUBLIC KEY-----\n")


def test_local_bind_check_from_the_lock_screen_asks_for_a_quick_sync(stack, callers):
    stack.start_daemon()
    sign_in(stack)
    lock_screen = callers.install(LOCK_SCREEN)
    before = daemon_log(stack).count(QUICK_SYNC_LINE)
    ok, answer = callers.call(lock_screen, "LocalBindCheck", "s", "u-1")
    # Admitted: whatever the helper's device identifier gives, not 7503.
    assert ok or json.loads(answer)["code"] != 7503, answer
    # A refused caller asks for the quick sync too.
    assert coded(own_call(stack, "LocalBindCheck", "u-1")) == FORBIDDEN
    assert wait_until(lambda: daemon_log(stack).count(QUICK_SYNC_LINE) == before + 2, 10)


def error_signals(rec):
    out = []
    for b in rec.blocks():
        if "member=Error" in b:
            m = re.search(r'int32 (-?\d+)\s+string "(.*)"', b, re.S)
            out.append((int(m.group(1)), m.group(2)))
    return out


def test_unlock_device(stack, recorder):
    # A machine with the verification device: developer mode is off.
    stack.stop("helper")
    device = os.path.join(stack.root, "dev/elf_verifier")
    os.makedirs(os.path.dirname(device), exist_ok=True)
    open(device, "w").close()
    stack.start_helper()
    stack.start_daemon()
    errors = recorder("type='signal',interface='com.orrery.orreryid',member='Error'", "errors")
    props = recorder("type='signal',interface='org.freedesktop.DBus.Properties',"
                     "member='PropertiesChanged',path='/com/orrery/orreryid'", "props")

    assert own_call(stack, "UnlockDevice") == (
        False, "com.orrery.orreryid.UnlockDevice: 1002: not login")
    sign_in(stack)
    assert account_prop(stack, "DeviceUnlocked") == 0

    # The server refuses: the network error, after a request with a token the
    # cloud server issued and this machine's hardware record.
    script(stack, "POST", "/openapi/v1/unlock/v1", 403, '{"code":403,"msg":"forbidden"}')
    assert own_call(stack, "UnlockDevice") == (True, None)
    assert wait_until(lambda: len(error_signals(errors)) == 1, 20)
    assert error_signals(errors)[0] == (1, "1004: failed to send network request")
    req = requests_to(stack, "/openapi/v1/unlock/v1")[0]
    headers = {k.lower(): v for k, v in req["headers"]}
    assert headers["access-token"].startswith("nat-")
    assert json.loads(req["body"])["id"] == account_prop(stack, "HardwareID")

    # No token to be had: about ten seconds, then an empty Access-Token.
    for _ in range(11):
        script(stack, "GET", "/cloud/api/v0/nexusAccessToken", 500)
    start = time.monotonic()
    assert own_call(stack, "UnlockDevice") == (True, None)
    assert own_call(stack, "UnlockDevice") == (True, None)  # one task at a time
    assert wait_until(lambda: len(error_signals(errors)) == 2, 30)
    assert time.monotonic() - start >= 9
    reqs = requests_to(stack, "/openapi/v1/unlock/v1")
    assert len(reqs) == 2
    # devcloud's HTTP library drops header lines without a value; that the
    # empty header is on the wire is checked in the service's integration test.
    assert {k.lower(): v for k, v in reqs[1]["headers"]}.get("access-token", "") == ""

    # The server's authorisation goes to the helper; its answer, whatever it
    # is, comes back as the Error signal with the helper's text.
    assert own_call(stack, "UnlockDevice") == (True, None)
    assert wait_until(lambda: len(error_signals(errors)) == 3, 20)
    kind, text = error_signals(errors)[2]
    assert kind == 1 and not text.startswith("1004")
    assert account_prop(stack, "DeviceUnlocked") == 0

    # The mirror: the helper announces developer mode, DeviceUnlocked follows
    # with one announcement of its own.
    os.remove(device)
    helper = stack.system_conn().get_object(HELPER, HELPER_PATH)
    assert helper.Get(HELPER, "DeveloperMode", dbus_interface="org.freedesktop.DBus.Properties") == 1
    assert wait_until(lambda: account_prop(stack, "DeviceUnlocked") == 1, 10)
    helper.Get(HELPER, "DeveloperMode", dbus_interface="org.freedesktop.DBus.Properties")
    time.sleep(1)
    unlocked = [c for c in props.changed_properties() if "DeviceUnlocked" in c]
    assert len(unlocked) == 1

    # Unlocked: nothing more to do.
    assert own_call(stack, "UnlockDevice") == (True, None)
    time.sleep(1)
    assert len(requests_to(stack, "/openapi/v1/unlock/v1")) == 3
