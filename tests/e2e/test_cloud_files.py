"""Application files through the cloud service, as a whitelisted application
sees them: the session daemon on a private bus, devcloud's grants and its
object store. This test process is the application: the whitelist names the
interpreter that runs it."""

import base64
import hashlib
import json
import os
import subprocess
import urllib.request

import dbus
import pytest

from conftest import CLOUD, CLOUD_PATH, sign_in, wait_until

SELF = os.path.realpath("/proc/self/exe")
APP_BUCKET = "orrery-app-files"


def origin(stack):
    return "http://127.0.0.1:%d" % stack.devcloud_urls["port"]


def control(stack, path, doc):
    req = urllib.request.Request(origin(stack) + path, data=json.dumps(doc).encode(), method="POST")
    return urllib.request.urlopen(req, timeout=10).read()


def start_signed_in(stack, region="CN"):
    """The demo account, this interpreter whitelisted with its switch on."""
    with open(os.path.join(stack.source_dir, "tools/devcloud/demo-seed.json")) as f:
        seed = json.load(f)
    seed["accounts"][0]["region"] = region
    seed["whitelist"].append({"name": "tester", "appid": "tester", "path": SELF,
                              "msg_callback": "{}", "show_switcher": True})
    control(stack, "/_devcloud/seed", seed)
    stack.start_daemon()
    sign_in(stack)
    c = cloud(stack)
    c.SwitcherSet("enabled", True, timeout=30)
    assert wait_until(lambda: SELF in json.loads(c.SwitcherDump(timeout=30))["apps"], 10)
    c.SwitcherSet(SELF, True, timeout=30)
    return c


def cloud(stack):
    return dbus.Interface(stack.session_conn().get_object(CLOUD, CLOUD_PATH, introspect=False), CLOUD)


def coded(exc):
    """The coded error a method answered with."""
    return json.loads(exc.value.get_dbus_message())["code"]


def object_path(key):
    name = hashlib.md5(("demo\n%s\n%s" % (SELF, key)).encode()).hexdigest()
    return "/oss/%s/%s" % (APP_BUCKET, name)


def test_upload_download_delete_and_empty(stack, recorder, tmp_path):
    c = start_signed_in(stack)
    doc = tmp_path / "doc.txt"
    doc.write_bytes(b"my notes")

    wrapper = json.loads(bytes(c.Upload(str(doc), timeout=30)))
    assert wrapper["version"] == "1.0"
    assert wrapper["data"]["md5"] == hashlib.md5(b"my notes").hexdigest()
    meta = json.loads(bytes(c.Metadata(str(doc), timeout=30)))
    assert meta["data"]["size"] == 8 and meta["data"]["key"] == str(doc)

    # Into the cache under a nanosecond stamp; into a directory that does
    # not exist yet.
    cached = str(c.Download(str(doc), "", timeout=30))
    assert cached.startswith(os.path.join(stack.workdir, "cache-"))
    stamp = cached.rsplit(".", 1)[1]
    assert stamp.isdigit() and len(stamp) == 19
    target = tmp_path / "new" / "dir" / "out.txt"
    assert str(c.Download(str(doc), str(target), timeout=30)) == str(target)
    assert target.read_bytes() == b"my notes"

    # A corrupt download fails with 7511 and leaves the caller's file alone.
    control(stack, "/_devcloud/script",
            {"method": "GET", "path": object_path(str(doc)), "body": "not my notes",
             "headers": {"Content-MD5": base64.b64encode(hashlib.md5(b"my notes").digest()).decode()}})
    target.write_bytes(b"kept")
    with pytest.raises(dbus.exceptions.DBusException) as e:
        c.Download(str(doc), str(target), timeout=30)
    assert coded(e) == 7511
    assert target.read_bytes() == b"kept"

    # Directories and empty files are refused before anything is sent.
    with pytest.raises(dbus.exceptions.DBusException) as e:
        c.Upload(str(tmp_path), timeout=30)
    assert coded(e) == 7512
    (tmp_path / "empty").write_bytes(b"")
    with pytest.raises(dbus.exceptions.DBusException) as e:
        c.Upload(str(tmp_path / "empty"), timeout=30)
    assert coded(e) == 7510

    # A caller whose executable is not listed (busctl) gets 7503 from all
    # four file methods.
    for method, sig, args in (("Upload", "s", [str(doc)]), ("Download", "ss", [str(doc), ""]),
                              ("Metadata", "s", [str(doc)]), ("Delete", "s", [str(doc)])):
        r = busctl_call(stack, method, sig, *args)
        assert r.returncode != 0 and '"code":7503' in r.stderr, (method, r.stderr)

    assert str(c.Delete(str(doc), timeout=30)) == str(doc)
    with pytest.raises(dbus.exceptions.DBusException) as e:
        c.Download(str(doc), "", timeout=30)
    assert coded(e) == 7504

    signals = recorder("type='signal',interface='%s',member='CloudStorageEmpty'" % CLOUD, "empty")
    c.Upload(str(target), timeout=30)
    c.Empty(timeout=30)
    emptied = lambda: [b for b in signals.blocks() if "member=CloudStorageEmpty" in b]
    assert wait_until(emptied, 5)
    assert "int64 1" in emptied()[0]
    with pytest.raises(dbus.exceptions.DBusException) as e:
        c.Metadata(str(target), timeout=30)
    assert coded(e) == 7504


def busctl_call(stack, method, sig, *args):
    return stack.busctl("session", "call", CLOUD, CLOUD_PATH, CLOUD, method, sig, *args,
                        check=False)


def test_callers_switches_and_region(stack, tmp_path):
    c = start_signed_in(stack, region="HK")
    doc = tmp_path / "doc.txt"
    doc.write_bytes(b"x")

    # Outside "CN" the transfers are refused with the method's own error
    # (7517 inside), before the caller is looked at; metadata and deletion
    # still reach the server (which has no record).
    for method, args in (("Upload", (str(doc),)), ("Download", (str(doc), ""))):
        with pytest.raises(dbus.exceptions.DBusException) as e:
            getattr(c, method)(*args, timeout=30)
        assert e.value.get_dbus_name() == CLOUD + "." + method
        assert json.loads(e.value.get_dbus_message())["code"] == 7517
    for method in ("Metadata", "Delete"):
        with pytest.raises(dbus.exceptions.DBusException) as e:
            getattr(c, method)(str(doc), timeout=30)
        assert coded(e) == 7504

    # With the application's switch off: 7516.
    c.SwitcherSet(SELF, False, timeout=30)
    with pytest.raises(dbus.exceptions.DBusException) as e:
        c.Metadata(str(doc), timeout=30)
    assert coded(e) == 7516

    # Empty takes any caller.
    assert busctl_call(stack, "Empty", "").returncode == 0

