"""The built Debian packages, unpacked into a throwaway root: the files sit
in the Debian locations, the installed bus policy lets only root own the
helper's name and anyone call it, the manual pages render and orreryctl
starts.

Needs the packages of scripts/package in ORRERY_DEB_DIR (default
build/package); without them every test is skipped."""

import glob
import os
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

SOURCE_DIR = os.environ.get("ORRERY_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
DEB_DIR = os.environ.get("ORRERY_DEB_DIR", os.path.join(SOURCE_DIR, "build/package"))
DEBS = sorted(glob.glob(os.path.join(DEB_DIR, "*.deb")))
HELPER = "com.orrery.sync.Helper"
NOBODY = 65534

pytestmark = pytest.mark.skipif(not DEBS, reason="no packages in %s (run scripts/package)" % DEB_DIR)

FILES = {
    "orrery-orreryid-daemon": [
        "usr/bin/orrery-orreryid-daemon",
        "usr/bin/orreryctl",
        "usr/share/orrery-orreryid-daemon/settings/settings.ini",
        "usr/share/dbus-1/services/com.orrery.orreryid.service",
        "usr/share/dbus-1/services/com.orrery.sync.Daemon.service",
        "usr/share/dbus-1/services/com.orrery.terncloud.Daemon.service",
        "usr/lib/systemd/user/orrery-orreryid-daemon.service",
        "usr/share/man/man1/orrery-orreryid-daemon.1.gz",
        "usr/share/man/man1/orreryctl.1.gz",
    ],
    "orrery-sync-helper": [
        "usr/libexec/orrery/orrery-sync-helper",
        "usr/share/dbus-1/system.d/com.orrery.sync.Helper.conf",
        "usr/share/dbus-1/system-services/com.orrery.sync.Helper.service",
        "usr/lib/systemd/system/orrery-sync-helper.service",
        "usr/share/man/man8/orrery-sync-helper.8.gz",
    ],
}
EXECUTABLES = ["usr/bin/orrery-orreryid-daemon", "usr/bin/orreryctl",
               "usr/libexec/orrery/orrery-sync-helper"]

# The default policy of a system bus (method calls and names denied unless
# a service's policy allows them), with the installed policy included.
SYSTEM_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Peer"/>
  </policy>
  <include>{policy}</include>
</busconfig>
"""

# A stand-in owner of the helper's name: requests it, prints the answer,
# and serves one method until stopped.
OWNER = r"""
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
class Helper(dbus.service.Object):
    @dbus.service.method("com.orrery.sync.Helper", in_signature="", out_signature="s")
    def Hello(self):
        return "hello"
try:
    r = bus.request_name("com.orrery.sync.Helper", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
except dbus.exceptions.DBusException as e:
    print("error " + e.get_dbus_name(), flush=True)
    sys.exit(0)
print("owned" if r == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER else "reply %d" % r, flush=True)
Helper(bus, "/com/orrery/sync/Helper")
GLib.MainLoop().run()
"""

CALLER = r"""
import sys
import dbus
bus = dbus.bus.BusConnection(sys.argv[1])
try:
    o = bus.get_object("com.orrery.sync.Helper", "/com/orrery/sync/Helper", introspect=False)
    print(o.Hello(dbus_interface="com.orrery.sync.Helper", timeout=10))
except dbus.exceptions.DBusException as e:
    print("error " + e.get_dbus_name())
"""


@pytest.fixture(scope="module")
def root():
    d = tempfile.mkdtemp(prefix="orrery-pkg-")
    try:
        for deb in DEBS:
            subprocess.run(["dpkg-deb", "-x", deb, d], check=True)
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


def field(package, name):
    deb = [p for p in DEBS if os.path.basename(p).startswith(package + "_")]
    assert len(deb) == 1, (package, DEBS)
    return subprocess.run(["dpkg-deb", "-f", deb[0], name], check=True, capture_output=True,
                          text=True).stdout.strip()


def test_files_sit_in_the_debian_locations(root):
    for package, files in FILES.items():
        for f in files:
            assert os.path.isfile(os.path.join(root, f)), (package, f)
    for f in EXECUTABLES:
        mode = os.stat(os.path.join(root, f)).st_mode
        assert mode & stat.S_IXOTH, f
    # orreryctl is a script on python3-dbus; the daemon needs the helper.
    depends = field("orrery-orreryid-daemon", "Depends")
    assert "python3-dbus" in depends and "orrery-sync-helper" in depends, depends
    with open(os.path.join(root, "usr/share/dbus-1/system-services/com.orrery.sync.Helper.service")) as f:
        assert "Exec=/usr/libexec/orrery/orrery-sync-helper" in f.read()


def as_user(uid, argv):
    if uid == 0:
        return argv
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv


@pytest.fixture
def system_bus(root):
    """A system bus of the installed policy, its socket reachable by any user."""
    d = tempfile.mkdtemp(prefix="orrery-pkg-bus-")
    os.chmod(d, 0o755)
    socket = os.path.join(d, "system_bus")
    conf = os.path.join(d, "system.conf")
    with open(conf, "w") as f:
        f.write(SYSTEM_CONF.format(socket=socket, policy=os.path.join(
            root, "usr/share/dbus-1/system.d/com.orrery.sync.Helper.conf")))
    log = open(os.path.join(d, "bus.out"), "wb")
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"],
                           stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    procs = []
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(socket) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert os.path.exists(socket), open(os.path.join(d, "bus.out")).read()
        yield "unix:path=" + socket, procs
    finally:
        for p in procs + [bus]:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        log.close()
        shutil.rmtree(d, ignore_errors=True)


def start_owner(address, uid, procs):
    p = subprocess.Popen(as_user(uid, ["/usr/bin/python3", "-c", OWNER, address]),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    procs.append(p)
    return p.stdout.readline().strip()


def call(address, uid):
    r = subprocess.run(as_user(uid, ["/usr/bin/python3", "-c", CALLER, address]),
                       capture_output=True, text=True, timeout=30)
    return (r.stdout + r.stderr).strip()


def test_installed_policy_lets_root_own_the_helper_name_and_anyone_call_it(system_bus):
    address, procs = system_bus
    # A user other than root may not own the name.
    assert start_owner(address, NOBODY, procs) == "error org.freedesktop.DBus.Error.AccessDenied"
    # Nobody owns it yet: a call finds no one.
    assert call(address, NOBODY) == "error org.freedesktop.DBus.Error.ServiceUnknown"
    # Root may own it, and then anyone may call it: root and another user.
    assert start_owner(address, 0, procs) == "owned"
    assert call(address, NOBODY) == "hello"
    assert call(address, 0) == "hello"
    # With the name owned by root, the other user still cannot take it over.
    assert start_owner(address, NOBODY, procs) == "error org.freedesktop.DBus.Error.AccessDenied"


def test_manual_pages_render_without_warnings(root):
    pages = glob.glob(os.path.join(root, "usr/share/man/man*/*.gz"))
    assert sorted(os.path.basename(p) for p in pages) == [
        "orrery-orreryid-daemon.1.gz", "orrery-sync-helper.8.gz", "orreryctl.1.gz"]
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    for page in pages:
        r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                           env=env, timeout=60)
        assert r.returncode == 0, (page, r.stderr)
        assert r.stderr.strip() == "", (page, r.stderr)
        name = os.path.basename(page).split(".")[0]
        assert "NAME" in r.stdout and name in r.stdout, page


def test_installed_orreryctl_starts(root):
    r = subprocess.run(["/usr/bin/python3", os.path.join(root, "usr/bin/orreryctl"), "--help"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    for command in ("status", "sync", "switch", "history", "restore"):
        assert command in r.stdout
    # No session bus: exit status 4 and a hint.
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
    r = subprocess.run(["/usr/bin/python3", os.path.join(root, "usr/bin/orreryctl"), "status"],
                       capture_output=True, text=True, timeout=30, env=env)
    assert r.returncode == 4, (r.stdout, r.stderr)
    assert "session bus" in r.stderr
