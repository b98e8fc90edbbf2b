"""The Debian packages as installed: the files sit in the Debian locations,
the units' documentation is there, the installed bus policy lets only root
own the helper's name and anyone call it, the manual pages render, orreryctl
starts, and the installed helper works inside a replay of its unit's
sandbox.

Two ways to run: with ORRERY_DEB_DIR naming the directory of the packages of
scripts/package, which are unpacked into a throwaway root; or, without it,
against the packages installed on this machine (the autopkgtest of
debian/tests/control). Every test is skipped when there is nothing to test.
The sandbox tests also need devcloud (ORRERY_DEVCLOUD, default
build/dev/tools/devcloud/devcloud) and are skipped without it."""

import errno
import fcntl
import glob
import hashlib
import json
import os
import re
import socket
import shutil
import stat
import subprocess
import tempfile
import time
import urllib.request

import pytest

SOURCE_DIR = os.environ.get("ORRERY_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
DEB_DIR = os.environ.get("ORRERY_DEB_DIR")
DEBS = sorted(glob.glob(os.path.join(DEB_DIR, "*.deb"))) if DEB_DIR else []
PACKAGES = ["orrery-orreryid-daemon", "orrery-sync-helper"]


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.startswith("ii")


# Without packages to unpack, the installed ones (both, or the test skips).
INSTALLED = DEB_DIR is None and all(installed(p) for p in PACKAGES)
HELPER = "com.orrery.sync.Helper"
NOBODY = 65534
# An allowed caller of the local-bind check, installed for a test under the
# lock every test that installs callers takes.
CONTROL_CENTER = "/usr/bin/lux-control-center"
CALLERS_LOCK = "/tmp/orrery-installed-callers.lock"
# Scratch space that the helper's sandbox leaves visible (it replaces /tmp,
# /var/tmp and /home).
SCRATCH_BASE = "/run"

pytestmark = pytest.mark.skipif(
    not DEBS and not INSTALLED,
    reason="no packages in ORRERY_DEB_DIR (run scripts/package)" if DEB_DIR else
    "the packages are not installed (set ORRERY_DEB_DIR to test built ones)")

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
        "usr/share/bash-completion/completions/orreryctl",
        "usr/share/doc/orrery-orreryid-daemon/README.md",
    ],
    "orrery-sync-helper": [
        "usr/libexec/orrery/orrery-sync-helper",
        "usr/share/dbus-1/system.d/com.orrery.sync.Helper.conf",
        "usr/share/dbus-1/system-services/com.orrery.sync.Helper.service",
        "lib/systemd/system/orrery-sync-helper.service",
        "usr/share/man/man8/orrery-sync-helper.8.gz",
        "usr/share/doc/orrery-sync-helper/README.md",
    ],
}
UNITS = {"orrery-orreryid-daemon": "usr/lib/systemd/user/orrery-orreryid-daemon.service",
         "orrery-sync-helper": "lib/systemd/system/orrery-sync-helper.service"}
EXECUTABLES = ["usr/bin/orrery-orreryid-daemon", "usr/bin/orreryctl",
               "usr/libexec/orrery/orrery-sync-helper"]

# The default policy of a system bus (method calls and names denied unless
# a service's policy allows them), shared with the C++ fixtures and the local
# stack; here without root's test peers, so that the installed policy alone
# decides who owns the helper's name.
with open(os.path.join(SOURCE_DIR, "tests/support/system_bus.conf")) as _f:
    SYSTEM_CONF = _f.read()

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
    if INSTALLED:
        yield "/"
        return
    # Not below /tmp: the helper's sandbox (further down) hides it.
    d = tempfile.mkdtemp(prefix="orrery-pkg-", dir=SCRATCH_BASE)
    try:
        for deb in DEBS:
            subprocess.run(["dpkg-deb", "-x", deb, d], check=True)
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


def deb_of(package):
    deb = [p for p in DEBS if os.path.basename(p).startswith(package + "_")]
    assert len(deb) == 1, (package, DEBS)
    return deb[0]


def field(package, name):
    argv = ["dpkg-query", "-W", "-f=${%s}" % name, package] if INSTALLED else \
        ["dpkg-deb", "-f", deb_of(package), name]
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()


def package_files(package):
    """The paths (relative to the root) of what a package ships, directories
    left out."""
    if INSTALLED:
        listed = subprocess.run(["dpkg-query", "-L", package], check=True, capture_output=True,
                                text=True).stdout.split("\n")
        return [p.lstrip("/") for p in listed if p.strip() and not os.path.isdir(p)]
    out = subprocess.run(["dpkg-deb", "-c", deb_of(package)], check=True, capture_output=True,
                         text=True).stdout
    return [line.split(None, 5)[5].split(" -> ")[0].lstrip("./") for line in out.splitlines()
            if not line.startswith("d")]


def test_files_sit_in_the_debian_locations(root):
    for package, files in FILES.items():
        for f in files:
            assert os.path.isfile(os.path.join(root, f)), (package, f)
    for f in EXECUTABLES:
        mode = os.stat(os.path.join(root, f)).st_mode
        assert mode & stat.S_IXOTH, f
    # orreryctl is a script on python3 (from dh_python3) and python3-dbus;
    # the daemon needs the helper.
    depends = [d.strip() for d in field("orrery-orreryid-daemon", "Depends").split(",")]
    names = {re.split(r"[\s(:]", d, maxsplit=1)[0] for d in depends}
    assert {"python3", "python3-dbus", "orrery-sync-helper"} <= names, depends
    with open(os.path.join(root, "usr/share/dbus-1/system-services/com.orrery.sync.Helper.service")) as f:
        assert "Exec=/usr/libexec/orrery/orrery-sync-helper" in f.read()


def as_user(uid, argv):
    if uid == 0:
        return argv
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + argv


class SystemBus:
    """A system bus of the installed policy (and the extra policy given), in
    a fresh directory below base that any user may reach."""

    def __init__(self, root, base=None, extra=""):
        self.dir = tempfile.mkdtemp(prefix="orrery-pkg-bus-", dir=base)
        os.chmod(self.dir, 0o755)
        path = os.path.join(self.dir, "system_bus")
        conf = os.path.join(self.dir, "system.conf")
        with open(conf, "w") as f:
            f.write(SYSTEM_CONF.replace("{socket}", path).replace(
                "{extra}", extra + "\n  <include>%s</include>" % os.path.join(
                    root, "usr/share/dbus-1/system.d/com.orrery.sync.Helper.conf")))
        self.procs = []
        self._log = open(os.path.join(self.dir, "bus.out"), "wb")
        self._bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork",
                                      "--nopidfile"], stdout=self._log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not os.path.exists(path):
            self.close()
            raise AssertionError("the bus did not start")
        self.address = "unix:path=" + path

    def close(self):
        for p in self.procs + [self._bus]:
            stop(p)
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def stop(p):
    if p.poll() is None:
        p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(5)


@pytest.fixture
def system_bus(root):
    """A system bus of the installed policy, its socket reachable by any user."""
    bus = SystemBus(root)
    try:
        yield bus.address, bus.procs
    finally:
        bus.close()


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


def unit_documentation(path):
    """The Documentation= addresses of a unit file, in order."""
    out = []
    with open(path) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            if name.strip() == "Documentation":
                out += value.split()
    return out


def test_every_unit_names_documentation_that_its_packages_ship(root):
    # A unit's Documentation= may only name pages and files of its own
    # package or of a package that it depends on.
    for package, unit in UNITS.items():
        depends = field(package, "Depends")
        reachable = [p for p in PACKAGES if p == package or p in depends]
        shipped = {f for p in reachable for f in package_files(p)}
        addresses = unit_documentation(os.path.join(root, unit))
        assert any(a.startswith("man:") for a in addresses), (unit, addresses)
        for address in addresses:
            m = re.fullmatch(r"man:([\w.-]+)\((\d)\)", address)
            if m:
                path = "usr/share/man/man%s/%s.%s.gz" % (m.group(2), m.group(1), m.group(2))
            else:
                assert address.startswith("file:///"), (unit, address)
                path = address[len("file:///"):]
            assert path in shipped, (unit, address)
            assert os.path.isfile(os.path.join(root, path)), (unit, address)


def test_manual_pages_render_without_warnings(root):
    pages = [os.path.join(root, f) for p in PACKAGES for f in package_files(p)
             if f.startswith("usr/share/man/")]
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


# --- The installed helper inside a replay of its unit's sandbox -------------
#
# systemd may not run here, so the restrictions of the installed unit file
# are replayed around the installed helper with util-linux tools, each read
# from the unit so that the test follows it:
#   mount namespace (unshare --mount): ProtectSystem=strict (every mount
#     read-only except /dev, /proc and the unit's writable directories),
#     PrivateTmp=, ProtectHome=, ProtectProc=;
#   setpriv: CapabilityBoundingSet=, NoNewPrivileges=;
#   seccomp (python3-seccomp): SystemCallFilter= with systemd's groups (from
#     systemd-analyze) and SystemCallErrorNumber=, RestrictAddressFamilies=,
#     MemoryDenyWriteExecute=; UMask=.
# Not replayed: the device cgroup (DevicePolicy=), the UTS namespace
# (ProtectHostname=), and the restrictions systemd adds to individual system
# calls' arguments (RestrictNamespaces=, RestrictRealtime=, LockPersonality=,
# RestrictSUIDSGID=, ProtectClock=).
#
# The helper runs with its test environment: the fixed system paths below a
# scratch machine root (ORRERY_TEST_ROOT), so the unit's writable directories
# are those below that root; devcloud as the account server; polkit played
# by python3-dbusmock. The scratch space lives below SCRATCH_BASE.

HELPER_UNIT = "lib/systemd/system/orrery-sync-helper.service"
HELPER_BINARY = "usr/libexec/orrery/orrery-sync-helper"
HELPER_OBJECT = "/com/orrery/sync/Helper"
POLKIT = "org.freedesktop.PolicyKit1"
DEVMODE_ACTION = "com.orrery.daemon.accounts.user-administration"
DEVCLOUD = os.environ.get("ORRERY_DEVCLOUD",
                          os.path.join(SOURCE_DIR, "build/dev/tools/devcloud/devcloud"))
# The firmware of the scratch machine: a complete record, so the machine
# identifier is derived from it alone.
DMI = {"bios_vendor": "LENOVO", "bios_version": "N2WET30W (1.20 )", "bios_date": "03/08/2021",
       "board_name": "20XWCTO1WW", "board_serial": "L1HF0AB01C", "board_vendor": "LENOVO",
       "board_version": "SDK0J40697", "product_name": "20XWCTO1WW",
       "product_family": "ThinkPad X1", "product_serial": "PKG-SANDBOX-0001",
       "product_uuid": "4c4c4544-0042-3510-8052-b4c04f4e3332", "product_version": "ThinkPad X1"}
EXEC_DIRECTORIES = {"StateDirectory": "/var/lib", "CacheDirectory": "/var/cache",
                    "LogsDirectory": "/var/log", "ConfigurationDirectory": "/etc",
                    "RuntimeDirectory": "/run"}
# Lets root own polkit's name and the helper call it.
POLKIT_POLICY = """<policy user="root"><allow own="%s"/></policy>
  <policy context="default"><allow send_destination="%s"/></policy>""" % (POLKIT, POLKIT)

# Inside the new mount namespace, as root: the file system part of the unit,
# then setpriv with the capability part, then the seccomp part, then the
# command. argv: the plan (JSON), the command.
SANDBOX = r"""
import json, os, re, subprocess, sys
plan = json.loads(sys.argv[1])

def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)

def under(path, top):
    return path == top or path.startswith(top + "/")

for path in plan["writable"]:
    mount("--bind", path, path)
# ProtectSystem=strict (with ProtectKernelTunables= and ProtectControlGroups=
# for /sys): every other mount read-only; /dev and /proc stay as they are.
with open("/proc/self/mountinfo") as f:
    mounts = [line.split() for line in f]
for fields in mounts:
    target = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
    if "ro" in fields[5].split(",") or target in plan["writable"]:
        continue
    if under(target, "/dev") or under(target, "/proc"):
        continue
    mount("-o", "remount,bind,ro", target)
if plan["private_tmp"]:
    for path in ("/tmp", "/var/tmp"):
        mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", path)
if plan["protect_home"]:
    for path in ("/home", "/root", "/run/user"):
        if os.path.isdir(path):
            mount("-t", "tmpfs", "-o", "ro,mode=000,nosuid,nodev,noexec", "tmpfs", path)
if plan["protect_proc"] != "default":
    mount("-t", "proc", "-o", "nosuid,nodev,noexec,hidepid=" + plan["protect_proc"], "proc",
          "/proc")
os.umask(plan["umask"])
setpriv = ["setpriv", "--bounding-set", plan["bounding_set"]]
if plan["no_new_privs"]:
    setpriv.append("--no-new-privs")
os.execvp("setpriv", setpriv + ["--", "/usr/bin/python3", "-c", plan["seccomp_loader"],
                                sys.argv[1]] + sys.argv[2:])
"""

# Loads the system-call filter of the plan and runs the command (argv: the
# plan, the command). Needs no_new_privs (or CAP_SYS_ADMIN).
SECCOMP = r"""
import errno, json, os, sys
import seccomp
plan = json.loads(sys.argv[1])
f = seccomp.SyscallFilter(seccomp.ERRNO(plan["errno"]))

def rule(action, name, *args):
    try:
        f.add_rule(action, name, *args)
    except (RuntimeError, ValueError, OSError):
        pass  # not a call of this architecture; a missing rule only refuses more

allow = set(plan["allow"])
argument_checked = {"socket", "mmap", "mprotect", "pkey_mprotect", "shmat"}
for name in allow - argument_checked:
    rule(seccomp.ALLOW, name)
if "socket" in allow:
    families = plan["families"]
    for family in range(64):
        action = seccomp.ALLOW if families is None or family in families \
            else seccomp.ERRNO(errno.EAFNOSUPPORT)
        rule(action, "socket", seccomp.Arg(0, seccomp.EQ, family))
    rule(seccomp.ALLOW if families is None else seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
         seccomp.Arg(0, seccomp.GE, 64))
W, X, SHM_EXEC = 0x2, 0x4, 0o100000
denied = seccomp.ERRNO(errno.EPERM)
if "mmap" in allow:
    for bits in (0, W, X, W | X):
        action = denied if plan["mdwe"] and bits == W | X else seccomp.ALLOW
        rule(action, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, W | X, bits))
for name in ("mprotect", "pkey_mprotect"):
    if name in allow:
        rule(seccomp.ALLOW, name, seccomp.Arg(2, seccomp.MASKED_EQ, X, 0))
        rule(denied if plan["mdwe"] else seccomp.ALLOW, name,
             seccomp.Arg(2, seccomp.MASKED_EQ, X, X))
if "shmat" in allow:
    rule(seccomp.ALLOW, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, 0))
    rule(denied if plan["mdwe"] else seccomp.ALLOW, "shmat",
         seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
f.load()
os.execv(sys.argv[2], sys.argv[2:])
"""


def unit_settings(path):
    """The [Service] settings of a unit file, name -> values in order; an
    empty assignment clears the earlier ones, as systemd reads it."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                name, _, value = line.partition("=")
                if value.strip():
                    settings.setdefault(name.strip(), []).append(value.strip())
                else:
                    settings[name.strip()] = []
    return settings


def one(settings, name, default=None):
    values = settings.get(name, [])
    assert len(values) <= 1, (name, values)
    return values[0] if values else default


def writable_paths(settings):
    """The directories the unit lets the helper write, as absolute paths."""
    paths = []
    for name, base in EXEC_DIRECTORIES.items():
        for value in settings.get(name, []):
            paths += [base + "/" + d.split(":")[0] for d in value.split()]
    for value in settings.get("ReadWritePaths", []):
        paths += [p.lstrip("-+") for p in value.split()]
    return paths


def capability_numbers():
    numbers = {}
    with open("/usr/include/linux/capability.h") as f:
        for line in f:
            m = re.match(r"#define (CAP_[A-Z_]+)\s+(\d+)\s*$", line)
            if m:
                numbers[m.group(1)] = int(m.group(2))
    return numbers


def capability_names(mask):
    return sorted(name for name, n in capability_numbers().items() if mask >> n & 1)


def bounding_set(settings):
    names = " ".join(settings.get("CapabilityBoundingSet", [])).split()
    # An inverted or missing set would keep what the replay cannot name.
    assert names and not names[0].startswith("~"), names
    return sorted(n.upper() for n in names)


def syscall_groups():
    """systemd's system-call groups (systemd-analyze syscall-filter), each
    with its members: names and other groups."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.startswith(" ") and current is not None:
            item = line.strip()
            if item and not item.startswith("#"):
                current.append(item)
        else:
            current = None
    return groups


def expand(items, groups):
    names = set()
    for item in items:
        names |= expand(groups[item], groups) if item.startswith("@") else {item}
    return names


def sandbox_plan(settings, root):
    """What the replay applies, from the unit's settings; writable paths are
    taken below the scratch machine root, where the helper writes them."""
    assert one(settings, "ProtectSystem") == "strict"
    protect_home = one(settings, "ProtectHome", "no")
    assert protect_home in ("yes", "no"), protect_home
    protect_proc = one(settings, "ProtectProc", "default")
    assert protect_proc in ("default", "invisible", "ptraceable", "noaccess"), protect_proc
    assert one(settings, "ProcSubset", "all") == "all"
    groups = syscall_groups()
    allow = set()
    filters = settings.get("SystemCallFilter", [])
    assert filters and not filters[0].startswith("~"), filters
    for value in filters:
        names = expand(value.lstrip("~").split(), groups)
        allow = allow - names if value.startswith("~") else allow | names
    families = None
    if settings.get("RestrictAddressFamilies"):
        families = [int(getattr(socket, f)) for f in
                    " ".join(settings["RestrictAddressFamilies"]).split()]
    assert one(settings, "SystemCallArchitectures") == "native"
    assert set(bounding_set(settings)) <= set(capability_numbers()), bounding_set(settings)
    return {
        "writable": [root + p for p in writable_paths(settings)],
        "private_tmp": one(settings, "PrivateTmp", "no") == "yes",
        "protect_home": protect_home == "yes",
        "protect_proc": protect_proc,
        "umask": int(one(settings, "UMask", "0022"), 8),
        "bounding_set": "-all," + ",".join("+" + c[4:].lower() for c in bounding_set(settings)),
        "no_new_privs": one(settings, "NoNewPrivileges", "no") == "yes",
        "seccomp_loader": SECCOMP,
        "allow": sorted(allow),
        "errno": getattr(errno, one(settings, "SystemCallErrorNumber", "EPERM")),
        "families": families,
        "mdwe": one(settings, "MemoryDenyWriteExecute", "no") == "yes",
    }


def sandboxed(plan, argv):
    return ["unshare", "--mount", "--propagation", "private", "--", "/usr/bin/python3", "-c",
            SANDBOX, json.dumps(plan)] + argv


def http(url, body=None, headers=None, raw=False):
    data = json.dumps(body).encode() if body is not None else None
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    with urllib.request.urlopen(urllib.request.Request(url, data=data, headers=h),
                                timeout=10) as r:
        out = r.read()
    return out if raw else json.loads(out)


def unlock_authorisation(urls, machine_id):
    """The signed developer-mode authorisation devcloud's unlock server gives
    the seeded account for machine_id (sign-in, access token, unlock)."""
    session = http(urls["cloud"] + "/api/v0/login", {"code": "demo-login-code", "state": ""},
                   {"X-Machine-ID": machine_id})["data"]
    with open(os.path.join(SOURCE_DIR, "tools/devcloud/demo-seed.json")) as f:
        key = json.load(f)["access_token_key"]
    token = http(urls["cloud"] + "/api/v0/nexusAccessToken?key=" +
                 hashlib.md5((key + session["token"]).encode()).hexdigest(),
                 headers={"Cookie": "token=" + session["token"]})["data"]["access_token"]
    return http(urls["openapi"] + "/unlock/v1", {"id": machine_id}, {"Access-Token": token},
                raw=True)


def immutable(path):
    r = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True)
    return r.returncode == 0 and "i" in r.stdout.split()[0]


class Sandbox:
    """devcloud, a system bus of the installed policy with polkit's stand-in,
    a scratch machine, and the installed helper in the replayed sandbox."""

    def __init__(self, root):
        self.root = root
        self.settings = unit_settings(os.path.join(root, HELPER_UNIT))
        self.dir = tempfile.mkdtemp(prefix="orrery-pkg-sandbox-", dir=SCRATCH_BASE)
        os.chmod(self.dir, 0o755)  # the other user reaches the bus below it
        self.machine = os.path.join(self.dir, "machine")
        self.procs = []
        self.bus = None
        self.helper = None

    def start(self):
        self._start_devcloud()
        self._make_machine()
        self.bus = SystemBus(self.root, base=self.dir, extra=POLKIT_POLICY)
        self._spawn("polkit", ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                               "polkitd"], {"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address})
        assert wait_until(lambda: self.has_name(POLKIT)), self.output("polkit")
        self.call_mock("SetAllowed", "as", "1", DEVMODE_ACTION)
        self.plan = sandbox_plan(self.settings, self.machine)
        for path in self.plan["writable"]:
            # As systemd makes them before the start (mode 0755, root's).
            os.makedirs(path, 0o755, exist_ok=True)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
               "DBUS_SYSTEM_BUS_ADDRESS": self.bus.address, "ORRERY_TEST_ROOT": self.machine}
        self.helper = self._spawn("helper", sandboxed(
            self.plan, [os.path.join(self.root, HELPER_BINARY)]), env)
        assert wait_until(lambda: self.has_name(HELPER) or self.helper.poll() is not None, 30) \
            and self.has_name(HELPER), self.output("helper")

    def _spawn(self, name, argv, env):
        out = open(os.path.join(self.dir, name + ".out"), "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=env, cwd="/", start_new_session=True)
        out.close()
        self.procs.append(p)
        return p

    def output(self, name):
        with open(os.path.join(self.dir, name + ".out"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _start_devcloud(self):
        if not os.access(DEVCLOUD, os.X_OK):
            pytest.skip("devcloud is not built (%s; set ORRERY_DEVCLOUD)" % DEVCLOUD)
        p = self._spawn("devcloud", [DEVCLOUD, "--seed",
                                     os.path.join(SOURCE_DIR, "tools/devcloud/demo-seed.json")],
                        dict(os.environ))
        assert wait_until(lambda: "{" in self.output("devcloud") or p.poll() is not None, 20)
        line = [l for l in self.output("devcloud").splitlines() if l.startswith("{")]
        assert line, self.output("devcloud")
        self.urls = json.loads(line[0])

    def _make_machine(self):
        m = self.machine
        def put(path, text):
            os.makedirs(os.path.dirname(m + path), exist_ok=True)
            with open(m + path, "w") as f:
                f.write(text)
        put("/etc/environment", "ORRERYID_OAUTH_URI=%s\nORRERY_SYNC_SERVER_API=%s\n"
            "OPENAPI_NIMO_API=%s\n" % (self.urls["account"], self.urls["sync"],
                                       self.urls["openapi"]))
        put("/etc/machine-id", "0123456789abcdef0123456789abcdef\n")
        put("/etc/hostname", "sandbox-host\n")
        put("/etc/orrery-version", "[Release]\nVersion=20\nType=Professional\n")
        with open(os.path.join(self.root, "usr/share/orrery-orreryid-daemon/settings/"
                               "settings.ini")) as f:
            put("/usr/share/orrery-orreryid-daemon/settings/settings.ini", f.read())
        with open(os.path.join(SOURCE_DIR, "tests/fixtures/devmode/ca.crt")) as f:
            put("/usr/share/ca-certificates/orrery/certs/orrery-test.crt", f.read())
        for name, value in DMI.items():
            put("/sys/class/dmi/id/" + name, value + "\n")
        # This machine's cards, batteries and processor, read through the
        # sandbox's read-only /sys and /proc.
        for name in ("class/net", "class/power_supply", "devices"):
            os.symlink("/sys/" + name, m + "/sys/" + name)
        os.makedirs(m + "/proc")
        for name in ("cpuinfo", "meminfo"):
            os.symlink("/proc/" + name, m + "/proc/" + name)
        # A machine with the verification device: developer mode starts off.
        put("/dev/elf_verifier", "")

    def has_name(self, name):
        r = subprocess.run(["busctl", "--address=" + self.bus.address, "call",
                            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameHasOwner", "s", name], capture_output=True, text=True, timeout=10)
        return r.stdout.strip() == "b true"

    def call_mock(self, method, signature, *args):
        r = subprocess.run(["busctl", "--address=" + self.bus.address, "call", POLKIT,
                            "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock",
                            method, signature] + list(args), capture_output=True, text=True,
                           timeout=10)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def call(self, uid, method, signature="", *args, exe="busctl"):
        """The helper's method called by uid (through busctl, or its copy at
        exe): (True, the reply's values) or (False, the error text)."""
        argv = [exe, "--address=" + self.bus.address, "--json=short", "call", HELPER,
                HELPER_OBJECT, HELPER, method]
        if signature:
            argv += [signature] + [str(a) for a in args]
        r = subprocess.run(as_user(uid, argv), capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            return False, r.stderr.strip()
        return True, json.loads(r.stdout)["data"] if r.stdout.strip() else []

    def in_helper_namespace(self, script, *args):
        """Runs a Python script as root in the helper's mount namespace."""
        return subprocess.run(["nsenter", "--target", str(self.helper.pid), "--mount", "--",
                               "/usr/bin/python3", "-c", script] + list(args),
                              capture_output=True, text=True, timeout=30)

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        if self.bus:
            self.bus.close()
        subprocess.run(["chattr", "-R", "-i", self.dir], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_until(pred, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


@pytest.fixture(scope="module")
def sandbox(root):
    s = Sandbox(root)
    try:
        s.start()
        yield s
    finally:
        s.close()


# Run as root in the helper's own mount namespace: tries to create a file in
# each path of argv[1] (JSON list) and prints the errno of each (0: created,
# and removed again), then what /tmp, /home, /root and /proc look like there.
FS_PROBE = r"""
import errno, json, os, sys
out = {"create": {}}
for path in json.loads(sys.argv[1]):
    name = os.path.join(path, ".orrery-sandbox-probe-%d" % os.getpid())
    try:
        os.close(os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        os.unlink(name)
        out["create"][path] = 0
    except OSError as e:
        out["create"][path] = e.errno
out["tmp"] = os.listdir("/tmp")
out["home"] = {p: [oct(os.stat(p).st_mode & 0o7777), os.listdir(p)]
               for p in ("/home", "/root") if os.path.isdir(p)}
with open("/proc/self/mountinfo") as f:
    out["proc"] = [l.split(" - ")[1].split()[2] for l in f if l.split()[4] == "/proc"][-1]
print(json.dumps(out))
"""

# Run through the same replay: what the system-call part refuses.
CALL_PROBE = r"""
import ctypes, errno, json, mmap, os, socket
libc = ctypes.CDLL(None, use_errno=True)
out = {}
def attempt(name, fn):
    try:
        fn()
        out[name] = 0
    except OSError as e:
        out[name] = e.errno
for family in ("AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK", "AF_PACKET"):
    attempt(family, lambda: socket.socket(getattr(socket, family), socket.SOCK_DGRAM).close())
attempt("mmap writable and executable", lambda: mmap.mmap(
    -1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC).close())
page = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE)
address = ctypes.addressof(ctypes.c_char.from_buffer(page))
def check(r):
    if r != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
attempt("mprotect to executable", lambda: check(libc.mprotect(
    ctypes.c_void_p(address), 4096, mmap.PROT_READ | mmap.PROT_EXEC)))
# Allowed to root without any capability, so only the filter refuses it.
attempt("setuid", lambda: os.setuid(0))
print(json.dumps(out))
"""


def test_the_installed_helper_unit_exposes_little(root):
    r = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                        os.path.join(root, HELPER_UNIT)], capture_output=True, text=True,
                       timeout=60)
    m = re.search(r"Overall exposure level for orrery-sync-helper\.service: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    assert float(m.group(1)) <= 2.5, r.stdout


def test_the_replay_restricts_the_helper_as_its_unit_says(sandbox):
    s, pid = sandbox, sandbox.helper.pid
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    # Root with exactly the unit's capabilities, no way to gain more, and the
    # system-call filter loaded.
    caps = bounding_set(s.settings)
    assert capability_names(int(status["CapBnd"], 16)) == caps
    assert capability_names(int(status["CapEff"], 16)) == caps
    assert "CAP_SYS_ADMIN" not in caps and "CAP_DAC_OVERRIDE" not in caps
    assert status["NoNewPrivs"] == "1" and status["Seccomp"] == "2", status
    assert int(status["Umask"], 8) == s.plan["umask"]

    # The helper's mount namespace: only the unit's directories are writable
    # (their parents, the rest of the scratch machine and the machine's own
    # /etc, /usr and /var are not); /tmp is empty, /home and /root are
    # inaccessible, /proc hides what the helper may not trace.
    writable = s.plan["writable"]
    parents = sorted({os.path.dirname(p) for p in writable} - set(writable))
    read_only = parents + [s.machine, s.dir, "/etc", "/usr/lib", "/var/lib"]
    marker = tempfile.NamedTemporaryFile(prefix="orrery-sandbox-marker-")
    r = s.in_helper_namespace(FS_PROBE, json.dumps(writable + read_only))
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout)
    assert {p: seen["create"][p] for p in writable} == {p: 0 for p in writable}
    assert {p: seen["create"][p] for p in read_only} == {p: errno.EROFS for p in read_only}
    assert os.path.basename(marker.name) not in seen["tmp"]
    marker.close()
    assert all(mode == "0o0" and entries == [] for mode, entries in seen["home"].values()), seen
    assert "/root" in seen["home"]
    assert "hidepid=" + one(s.settings, "ProtectProc") in seen["proc"].split(","), seen["proc"]
    # Its log went to the logs directory, with the unit's file mode mask.
    log = os.path.join(s.machine, "var/log/orrery-orreryid-daemon/helper-orrery-sync-helper_6.0.log")
    assert stat.S_IMODE(os.stat(log).st_mode) == 0o600

    # The system calls the unit refuses, tried by a probe in the same replay.
    r = subprocess.run(sandboxed(s.plan, ["/usr/bin/python3", "-c", CALL_PROBE]),
                       capture_output=True, text=True, timeout=60, cwd="/")
    assert r.returncode == 0, r.stderr
    refused = {name: 0 if int(getattr(socket, name)) in s.plan["families"] else errno.EAFNOSUPPORT
               for name in ("AF_UNIX", "AF_INET", "AF_INET6", "AF_NETLINK", "AF_PACKET")}
    assert refused["AF_PACKET"] == errno.EAFNOSUPPORT
    assert json.loads(r.stdout) == dict(refused, **{
        "mmap writable and executable": errno.EPERM, "mprotect to executable": errno.EPERM,
        "setuid": errno.EPERM})


def test_the_tools_the_helper_runs_answer_alike_inside_and_outside_the_sandbox(sandbox):
    # The hardware record runs these (lspci and lsusb only for the cards this
    # machine happens to have), so each runs here in the replay with the
    # helper's arguments and must answer exactly as it does outside.
    slots = sorted(os.listdir("/sys/bus/pci/devices")) if os.path.isdir("/sys/bus/pci/devices") \
        else []
    tools = [["lsblk", "-J", "-bno", "NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID"],
             ["lspci", "-vmm", "-s", slots[0] if slots else "0000:00:00.0"],
             ["lsusb", "-d", "1d6b:0002"]]
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"}
    for tool in tools:
        argv = [shutil.which(tool[0], path=env["PATH"])] + tool[1:]
        inside = subprocess.run(sandboxed(sandbox.plan, argv), capture_output=True, text=True,
                                env=env, cwd="/", timeout=60)
        outside = subprocess.run(argv, capture_output=True, text=True, env=env, cwd="/",
                                 timeout=60)
        assert (inside.returncode, inside.stdout, inside.stderr) == \
            (outside.returncode, outside.stdout, outside.stderr), tool


def test_the_sandboxed_helper_gives_every_user_the_hardware_record(sandbox):
    records = {uid: sandbox.call(uid, "GetHardware") for uid in (0, NOBODY)}
    ok, values = records[0]
    assert ok, values
    assert records[NOBODY] == records[0]
    hw = values[0]
    assert re.fullmatch(r"[0-9a-f]{64}", hw[0]), hw
    assert hw[1:4] == ["sandbox-host", "", "Orrery Professional 20"]
    assert hw[4] and hw[6] > 0, hw  # processor and memory, from /proc
    assert hw[10] == list(DMI.values())
    # lsblk ran inside the sandbox, and its bind mounts did not hide which
    # disk holds the root file system.
    assert any(d["RootMounted"] for d in json.loads(hw[9])), hw[9]


def test_the_sandboxed_helper_registers_the_machine_with_the_server(sandbox):
    # The first call registers; the later ones answer from the stored file.
    answers = [sandbox.call(uid, "NIMOID") for uid in (0, NOBODY, 0)]
    ok, values = answers[0]
    assert ok, values
    assert answers[1:] == answers[:1] * 2 and values[0].startswith("nimo-"), answers
    stored = os.path.join(sandbox.machine, "etc/orrery-orreryid-daemon/nimoid")
    with open(stored) as f:
        assert f.read() == values[0]
    assert stat.S_IMODE(os.stat(stored).st_mode) == 0o600
    requests = http("http://127.0.0.1:%d/_devcloud/requests" % sandbox.urls["port"])
    posts = [r for r in requests if r["method"] == "POST" and r["path"].endswith("/localbind/nimoid")]
    assert len(posts) == 1, requests


def test_the_sandboxed_helper_keeps_the_privacy_records_of_every_user(sandbox):
    users = {0: "pkg-notice-root", NOBODY: "pkg-notice-nobody"}
    for uid, key in users.items():
        assert sandbox.call(uid, "ConfirmPrivacy", "s", key) == (True, [])
    for uid in users:
        for key in users.values():
            assert sandbox.call(uid, "HasConfirmPrivacy", "s", key) == (True, [True])
        assert sandbox.call(uid, "HasConfirmPrivacy", "s", "pkg-never-confirmed") == (True, [False])
    with open(os.path.join(sandbox.machine, "var/cache/orrery/orrery-sync-daemon/privacy.json")) as f:
        logs = json.load(f)["Logs"]
    assert {key: logs[key]["UID"] for key in users.values()} == {v: k for k, v in users.items()}


def test_the_sandboxed_helper_switches_developer_mode_on(sandbox):
    s = sandbox
    for uid in (0, NOBODY):
        assert s.call(uid, "IsDeveloperMode") == (True, [False])
    machine_id = s.call(0, "GetHardware")[1][0][0]
    sig = unlock_authorisation(s.urls, machine_id)
    assert s.call(NOBODY, "EnableDeveloperMode", "ay", len(sig), *sig) == (True, [])
    for uid in (0, NOBODY):
        assert s.call(uid, "IsDeveloperMode") == (True, [True])
    assert "user-administration" in s.call_mock("GetMethodCalls", "s", "CheckAuthorization")
    state = os.path.join(s.machine, "var/lib/orrery/developer-mode")
    with open(os.path.join(state, "enabled")) as f:
        assert f.read() == "1"
    with open(os.path.join(state, "signature"), "rb") as f:
        assert f.read() == sig
    # chattr, run by the helper, could use CAP_LINUX_IMMUTABLE under
    # no_new_privs and the system-call filter.
    assert immutable(os.path.join(state, "enabled")) and immutable(os.path.join(state, "signature"))


def test_the_sandboxed_helper_reads_its_callers_processes(sandbox):
    # Refused (7503) after reading the caller's /proc entry through the
    # hidepid mount with CAP_SYS_PTRACE; a process it could not read would
    # give 7500. busctl is no allowed program.
    for uid in (0, NOBODY):
        ok, text = sandbox.call(uid, "LocalBindCheck", "ss", "nimo-x", "local-user-uuid")
        assert not ok and '"code":7503' in text, text
    # The control center (a copy of busctl at its path) is served, though
    # the helper's own mount namespace is a sandbox view of the caller's.
    ok, nimoid = sandbox.call(0, "NIMOID")
    assert ok, nimoid
    with open(CALLERS_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.lexists(CONTROL_CENTER):
            pytest.skip("%s exists on this machine" % CONTROL_CENTER)
        shutil.copy2("/usr/bin/busctl", CONTROL_CENTER)
        try:
            ok, ubid = sandbox.call(NOBODY, "LocalBindCheck", "ss", nimoid[0], "local-user-uuid",
                                    exe=CONTROL_CENTER)
        finally:
            os.unlink(CONTROL_CENTER)
    assert ok and ubid and ubid[0], (ubid, sandbox.output("helper")[-2000:])
