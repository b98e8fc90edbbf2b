"""The helper's guarded methods with the built programs: polkit played by the
dbusmock polkitd template, the unlock and account servers by devcloud, the
test CA of tests/fixtures/devmode as the machine's trusted certificate, and
a machine with the ELF verification device, so developer mode starts off.

Tests that install a caller (a copy of busctl at an allowed program path)
must not overlap with other runs that install the same path: run this file
under the build lock."""

import os
import shutil
import subprocess

import dbus
import pytest

from conftest import (ACCOUNT, HELPER, HELPER_PATH, SOURCE_DIR, BUILD_DIR, account, account_prop,
                      sign_in, wait_until)
from orrery_stack import Stack

POLKIT = "org.freedesktop.PolicyKit1"
POLKIT_PATH = "/org/freedesktop/PolicyKit1/Authority"
ACTION = "com.orrery.daemon.accounts.user-administration"
GREETER = "/usr/bin/lightdm-orrery-greeter"
SERIAL = "E2E-SERIAL-0001"


def _machine(root):
    """The scratch root's /sys: this machine's network cards and batteries,
    and a firmware serial number of our own (this machine may have none)."""
    sys_dir = os.path.join(root, "sys")
    if os.path.islink(sys_dir):
        os.unlink(sys_dir)
    os.makedirs(os.path.join(sys_dir, "class/dmi/id"), exist_ok=True)
    with open(os.path.join(sys_dir, "class/dmi/id/product_serial"), "w") as f:
        f.write(SERIAL + "\n")
    for name in ("class/net", "class/power_supply", "devices"):
        link = os.path.join(sys_dir, name)
        if not os.path.lexists(link):
            os.symlink("/sys/" + name, link)
    os.makedirs(os.path.join(root, "dev"), exist_ok=True)
    open(os.path.join(root, "dev/elf_verifier"), "w").close()
    certs = os.path.join(root, "usr/share/ca-certificates/orrery/certs")
    os.makedirs(certs, exist_ok=True)
    shutil.copyfile(os.path.join(SOURCE_DIR, "tests/fixtures/devmode/ca.crt"),
                    os.path.join(certs, "orrery-test.crt"))


@pytest.fixture
def secured(tmp_path):
    s = Stack(SOURCE_DIR, BUILD_DIR, workdir=str(tmp_path / "stack"))
    try:
        s.start_buses()
        s.start_keyring()
        s.start_devcloud()
        _machine(s.root)
        s._spawn("polkit", ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                            "polkitd"])
        assert s.wait_name("system", POLKIT), s.output("polkit")
        mock = s.system_conn().get_object(POLKIT, POLKIT_PATH)
        mock.SetAllowed(dbus.Array([ACTION], signature="s"),
                        dbus_interface="org.freedesktop.DBus.Mock")
        s.start_helper()
        yield s
    finally:
        s.close()
        subprocess.run(["chattr", "-R", "-i", str(tmp_path)], capture_output=True)


def helper(stack):
    return dbus.Interface(stack.system_conn().get_object(HELPER, HELPER_PATH), HELPER)


@pytest.fixture
def greeter():
    """busctl installed as the greeter for the test's duration."""
    if os.path.lexists(GREETER):
        pytest.skip(GREETER + " exists on this machine; it is never replaced")
    shutil.copyfile("/usr/bin/busctl", GREETER)
    os.chmod(GREETER, 0o755)
    try:
        yield GREETER
    finally:
        os.unlink(GREETER)


def test_privacy_confirmations_through_the_daemon(secured):
    secured.start_daemon()
    acc = account(secured)
    with pytest.raises(dbus.DBusException) as e:
        acc.HasConfirmPrivacy("greeter-notice")
    assert e.value.get_dbus_name() == ACCOUNT + ".HasConfirmPrivacy"
    acc.ConfirmPrivacy("greeter-notice")
    assert bool(acc.HasConfirmPrivacy("greeter-notice"))
    assert not bool(acc.HasConfirmPrivacy("another-notice"))
    assert bool(helper(secured).HasConfirmPrivacy("greeter-notice"))


def test_the_greeter_checks_a_local_binding(secured, greeter):
    nimoid = str(helper(secured).NIMOID())
    assert nimoid.startswith("nimo-")
    with open(os.path.join(secured.root, "etc/orrery-orreryid-daemon/nimoid")) as f:
        assert f.read() == nimoid
    # Every later call answers from the file.
    assert str(helper(secured).NIMOID()) == nimoid

    def call(exe, *args):
        return subprocess.run([exe, "--address=" + secured.system_address, "call", HELPER,
                               HELPER_PATH, HELPER] + list(args),
                              capture_output=True, text=True, timeout=30)

    r = call(greeter, "LocalBindCheck", "ss", nimoid, "local-user-uuid")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith('s "ubid-'), r.stdout
    # The same request from a program that is not the greeter.
    r = call("/usr/bin/busctl", "LocalBindCheck", "ss", nimoid, "local-user-uuid")
    assert r.returncode != 0
    assert '"code":7503' in r.stderr, r.stderr
    # The greeter may not reset passwords.
    r = call(greeter, "SendResetCaptcha", "ss", "ubid-x", "demo")
    assert '"code":7503' in r.stderr, r.stderr


def test_the_unlock_road_switches_developer_mode_on(secured):
    secured.start_daemon()
    assert not bool(helper(secured).IsDeveloperMode())
    assert not bool(account_prop(secured, "DeviceUnlocked"))
    sign_in(secured)
    try:
        account(secured).UnlockDevice()
    except dbus.DBusException as e:
        if e.get_dbus_name() == "org.freedesktop.DBus.Error.UnknownMethod":
            pytest.skip("the daemon's UnlockDevice is not in this build")
        raise
    assert wait_until(lambda: bool(account_prop(secured, "DeviceUnlocked")), 60), \
        secured.output("daemon")
    assert bool(helper(secured).IsDeveloperMode())
    state = os.path.join(secured.root, "var/lib/orrery/developer-mode")
    with open(os.path.join(state, "enabled")) as f:
        assert f.read() == "1"
    assert os.path.getsize(os.path.join(state, "signature")) > 0
    attrs = subprocess.run(["lsattr", os.path.join(state, "signature")], capture_output=True,
                           text=True)
    assert attrs.stdout.split()[0][4] == "i", attrs.stdout
