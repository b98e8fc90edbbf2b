"""The server's messages reaching the desktop: the session daemon pulls
devcloud's queue for the signed-in user, hands a cloud file notice to the
whitelisted application (a dbusmock object taking the ay callback) and signs
out on a password change, telling the user through the notification service
(a dbusmock object too)."""

import json
import os

import dbus

from conftest import CLOUD, CLOUD_PATH, account, account_prop, sign_in, wait_until
from test_cloud_files import cloud, control

MOCK = "org.freedesktop.DBus.Mock"
APP = ("org.example.Notes", "/org/example/Notes", "org.example.Notes")  # the demo whitelist entry
NOTIFY = ("com.orrery.lux.osd", "/com/orrery/lux/Notification", "com.orrery.lux.Notification")


def start_mock(stack, name, path, iface, method, in_sig, out_sig, code=""):
    stack._spawn("mock-" + name, ["/usr/bin/python3", "-m", "dbusmock", "--session", name, path, iface])
    assert stack.wait_name("session", name), stack.output("mock-" + name)
    obj = stack.session_conn().get_object(name, path)
    obj.AddMethod(iface, method, in_sig, out_sig, code, dbus_interface=MOCK)
    return obj


def calls(obj, method):
    return [c[1] for c in obj.GetMethodCalls(method, dbus_interface=MOCK)]


def position(stack):
    with open(os.path.join(stack.root, "var/log/orrery-orreryid-daemon/id")) as f:
        return json.load(f)


def push(stack, *messages):
    control(stack, "/_devcloud/messages", {"username": "demo", "messages": list(messages)})


def cloud_notice(msgid, device, name="/home/demo/notes.txt"):
    return {"msgid": str(msgid), "content_type": 2,
            "content": {"optType": 3, "appid": "notes", "fileName": name, "fileSign": "sig-1",
                        "deviceid": device}}


def test_notices_reach_the_application_and_a_password_change_signs_out(stack):
    app = start_mock(stack, *APP, "OnMessage", "ay", "")
    notify = start_mock(stack, *NOTIFY, "Notify", "susssasa{sv}i", "u", "ret = 1")
    stack.start_daemon(extra_env={"LANGUAGE": "zh_TW"})
    sign_in(stack)
    c = cloud(stack)
    here = str(dbus.Interface(stack.session_conn().get_object(CLOUD, CLOUD_PATH),
                              "org.freedesktop.DBus.Properties").Get(CLOUD, "MachineID"))

    # A notice from another machine reaches the application as ay JSON; one
    # from this machine does not, but is read past.
    push(stack, cloud_notice(1, "another-machine"), cloud_notice(2, here))
    assert isinstance(c.PullMessage(timeout=30), dbus.Int64)
    got = [bytes(args[0]) for args in calls(app, "OnMessage")]
    assert got == [b'{"msgType":3,"fileName":"/home/demo/notes.txt","fileSign":"sig-1"}']
    assert position(stack) == {"open-demo-1001": 2}

    # The account's password changed elsewhere: signed out, told once.
    push(stack, {"msgid": "3", "content_type": 1,
                 "content": {"optType": 1, "nexusid": "nexus-demo-1001"}})
    c.PullMessage(timeout=30)
    assert wait_until(lambda: not account_prop(stack, "IsLogin"), 10), stack.output("daemon")
    shown = calls(notify, "Notify")
    assert len(shown) == 1
    assert shown[0][0] == "NIMO ID" and shown[0][2] == "nimo-id"
    assert shown[0][4] == "您的NIMO ID密碼已被修改，需要重新登入以確保帳號安全。"
    assert position(stack) == {"open-demo-1001": 3}

    # Signed out: PullMessage has no session to pull for.
    try:
        c.PullMessage(timeout=30)
        assert False, "PullMessage without a session"
    except dbus.exceptions.DBusException as e:
        assert e.get_dbus_name() == CLOUD + ".PullMessage"

    # Signing in again goes on from the stored position: the old notice is
    # not handled again (no second sign-out).
    account(stack).Login()
    assert wait_until(lambda: bool(account_prop(stack, "IsLogin")), 20), stack.output("daemon")
    assert wait_until(lambda: any(r["full_path"] == "/cloud/api/v0/msg/client"
                                  and "seqid=3" in r["query"] for r in requests(stack)), 10)
    assert account_prop(stack, "IsLogin")
    assert len(calls(notify, "Notify")) == 1


def requests(stack):
    import urllib.request
    with urllib.request.urlopen("http://127.0.0.1:%d/_devcloud/requests" % stack.devcloud_urls["port"],
                                timeout=10) as r:
        return json.loads(r.read())
