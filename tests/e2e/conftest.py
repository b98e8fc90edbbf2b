"""Fixtures of the end-to-end tests: the built programs on private buses
with a real keyring and the reference servers, driven the way the desktop
drives them."""

import os
import re
import subprocess
import sys
import time

import pytest

SOURCE_DIR = os.environ.get("ORRERY_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD_DIR = os.environ.get("ORRERY_BINARY_DIR", os.path.join(SOURCE_DIR, "build/dev"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools/localstack"))

from orrery_stack import Stack, wait_until  # noqa: E402

ACCOUNT = "com.orrery.orreryid"
ACCOUNT_PATH = "/com/orrery/orreryid"
CLOUD = "com.orrery.terncloud.Daemon"
CLOUD_PATH = "/com/orrery/terncloud/Daemon"
HELPER = "com.orrery.sync.Helper"
HELPER_PATH = "/com/orrery/sync/Helper"
DEMO_UID = 1001
DEMO_NEXUS = "nexus-demo-1001"


class SignalRecorder:
    """Records signals of one match rule with dbus-monitor."""

    def __init__(self, address, rule, path):
        self.path = path
        self.proc = subprocess.Popen(["dbus-monitor", "--address", address, rule],
                                     stdout=open(path, "wb"), stderr=subprocess.STDOUT,
                                     start_new_session=True)
        wait_until(lambda: os.path.getsize(path) > 0, 5)

    def blocks(self):
        return self.blocks_of("signal")

    def blocks_of(self, kind):
        """Messages of one kind ("signal", "method call", "method return",
        "error") as dbus-monitor printed them."""
        with open(self.path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        parts = re.split(r"\n(?=(?:signal|method call|method return|error) )", text)
        return [b for b in parts if b.startswith(kind + " ")]

    def changed_properties(self):
        """Names in every PropertiesChanged seen so far, one list per signal."""
        out = []
        for b in self.blocks():
            if "member=PropertiesChanged" in b:
                # Top-level entries only (nested maps are indented deeper).
                out.append(re.findall(r'^ {6}dict entry\(\n {9}string "([^"]+)"', b, re.M))
        return out

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


@pytest.fixture
def stack(tmp_path):
    s = Stack(SOURCE_DIR, BUILD_DIR, workdir=str(tmp_path / "stack"))
    try:
        s.start_buses()
        s.start_keyring()
        s.start_devcloud()
        s.start_helper()
        yield s
    finally:
        s.close()
        subprocess.run(["chattr", "-R", "-i", str(tmp_path)], capture_output=True)


@pytest.fixture
def recorder(stack, tmp_path):
    recs = []

    def make(rule, name="signals"):
        r = SignalRecorder(stack.session_address, rule, str(tmp_path / (name + ".txt")))
        recs.append(r)
        return r

    yield make
    for r in recs:
        r.close()


def account(stack):
    import dbus
    return dbus.Interface(stack.session_conn().get_object(ACCOUNT, ACCOUNT_PATH), ACCOUNT)


def account_prop(stack, name):
    import dbus
    obj = stack.session_conn().get_object(ACCOUNT, ACCOUNT_PATH)
    return obj.Get(ACCOUNT, name, dbus_interface="org.freedesktop.DBus.Properties")


def sign_in(stack):
    """The desktop's road: Login on the account service, the cloud service
    asks the login client, the client calls back OnAuthorized."""
    stack.start_mock_login_client()
    account(stack).Login()
    assert wait_until(lambda: bool(account_prop(stack, "IsLogin")), 20), stack.output("daemon")
