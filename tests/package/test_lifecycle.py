"""Installation, upgrade, removal and purge of the built packages, by dpkg
in a throwaway Debian root, with what the maintainer scripts do checked at
each step.

The root: debootstrap (minbase, the machine's own suite and apt mirror)
plus, through apt in the root, the packages' dependencies. It is kept below
build/package-root/ and reused while the day and the dependencies stay the
same, so a CI run pays for it once; a run of another day makes a new one.
Each run works in a copy of it. Nothing starts in the root: its
/usr/sbin/policy-rc.d refuses every start and stop (Debian's own switch,
which deb-systemd-invoke and invoke-rc.d obey) and records what the
maintainer scripts asked for, and /run/systemd/system exists only so that
they take the path of a systemd machine. No file system is mounted in it.

"The previous build" is the new packages repacked with a lower version:
their maintainer scripts are the new ones, so the upgrade runs exactly the
code paths of an upgrade from a build with these scripts (the postinst with
the old version in $2, the prerm with "upgrade"), without a second build.

The tests run in order, each on the state the one before left. Needs root,
debootstrap and the packages of scripts/package in ORRERY_DEB_DIR; skipped
without them (and so when the installed packages are tested instead)."""

import datetime
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

import pytest

SOURCE_DIR = os.environ.get("ORRERY_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
DEB_DIR = os.environ.get("ORRERY_DEB_DIR")
DEBS = sorted(glob.glob(os.path.join(DEB_DIR, "*.deb"))) if DEB_DIR else []
CACHE_DIR = os.path.join(SOURCE_DIR, "build/package-root")
DAEMON, HELPER = "orrery-orreryid-daemon", "orrery-sync-helper"
HELPER_UNIT = "orrery-sync-helper.service"
# What policy-rc.d was asked, one "unit action" line each (root-relative).
POLICY_LOG = "/run/orrery-policy-rc.log"
POLICY_RC_D = """#!/bin/sh
# Nothing starts or stops in this root: every request is recorded, then
# refused (101: action forbidden by policy).
echo "$*" >> %s
exit 101
""" % POLICY_LOG

# What the helper writes on a machine (the unit's writable directories); all
# but the log keep their content across an upgrade and a removal.
STATE = {
    "nimoid": "/etc/orrery-orreryid-daemon/nimoid",
    "signature": "/var/lib/orrery/developer-mode/signature",
    "privacy": "/var/cache/orrery/orrery-sync-daemon/privacy.json",
    "log": "/var/log/orrery-orreryid-daemon/helper-orrery-sync-helper_6.0.log",
}
# Files of the session daemon in home directories, which no maintainer
# script may touch.
USER_FILES = [
    "/root/.cache/orrery/orrery-orreryid-daemon/daemon-orrery-orreryid-daemon_6.0.log",
    "/home/alice/.config/orrery/orrery-sync-daemon/switcher-1.json",
    "/home/alice/.local/state/orrery-orreryid-daemon/backups/1/dock.json",
]
# Left out when the root after purge is compared with the root before
# installation: dpkg's own records, and the places of run-time files.
NOT_COMPARED = ("proc", "sys", "dev", "run", "tmp", "var/lib/dpkg", "var/log/dpkg.log")

pytestmark = [
    pytest.mark.skipif(not DEBS, reason="no packages in ORRERY_DEB_DIR (run scripts/package)"),
    pytest.mark.skipif(os.geteuid() != 0, reason="dpkg in a root needs root"),
    pytest.mark.skipif(shutil.which("debootstrap") is None, reason="debootstrap is not installed"),
]


def deb_of(package):
    found = [p for p in DEBS if os.path.basename(p).startswith(package + "_")]
    assert len(found) == 1, (package, DEBS)
    return found[0]


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def dependencies():
    """The Depends and Pre-Depends of both packages, without the packages
    themselves, as one relation list for apt-get satisfy."""
    relations = []
    for package in (DAEMON, HELPER):
        for name in ("Pre-Depends", "Depends"):
            for relation in field(deb_of(package), name).split(","):
                relation = " ".join(relation.split())
                first = re.split(r"[\s(:|]", relation, maxsplit=1)[0]
                if relation and first not in (DAEMON, HELPER) and relation not in relations:
                    relations.append(relation)
    return ", ".join(sorted(relations))


def host_suite():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    raise AssertionError("no VERSION_CODENAME in /etc/os-release")


def apt_mirror(suite):
    """The first mirror of the machine's apt sources that serves suite (the
    root gets packages the way the machine does), or None for debootstrap's
    default."""
    uris = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for stanza in f.read().split("\n\n"):
                fields, key = {}, None
                for line in stanza.splitlines():
                    if not line.strip() or line.startswith("#"):
                        continue
                    if line[0] in " \t" and key:
                        fields[key] += line.split()
                        continue
                    key, _, value = line.partition(":")
                    key = key.strip().lower()
                    fields[key] = value.split()
                if ("deb" in fields.get("types", []) and suite in fields.get("suites", [])
                        and fields.get("enabled", ["yes"])[0].lower() != "no"):
                    uris += fields.get("uris", [])
    lists = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in lists:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                words = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
                if len(words) >= 3 and words[0] == "deb" and words[2] == suite:
                    uris.append(words[1])
    return uris[0] if uris else None


def in_root(root, argv, env=None, timeout=600):
    e = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "HOME": "/root",
         "DEBIAN_FRONTEND": "noninteractive"}
    e.update(env or {})
    return subprocess.run(["chroot", root] + argv, env=e, capture_output=True, text=True,
                          timeout=timeout)


def must(r):
    assert r.returncode == 0, (r.args, r.stdout[-3000:], r.stderr[-3000:])
    return r


def make_base(path, suite, mirror, relations):
    """debootstrap, then the packages' dependencies through apt in the root.
    debootstrap mounts /proc and /sys in the root while it works: it runs in
    a mount namespace of its own, so nothing stays mounted whatever happens."""
    argv = ["debootstrap", "--variant=minbase", suite, path] + ([mirror] if mirror else [])
    must(subprocess.run(["unshare", "--mount", "--propagation", "private", "--"] + argv,
                        capture_output=True, text=True, timeout=1800))
    with open(os.path.join(path, "usr/sbin/policy-rc.d"), "w") as f:
        f.write(POLICY_RC_D)
    os.chmod(os.path.join(path, "usr/sbin/policy-rc.d"), 0o755)
    must(in_root(path, ["apt-get", "satisfy", "-y", "-q", "--no-install-recommends", relations]))
    must(in_root(path, ["apt-get", "clean"]))
    # What the dependencies' own scripts asked for (dbus, say).
    if os.path.exists(path + POLICY_LOG):
        os.unlink(path + POLICY_LOG)


@pytest.fixture(scope="module")
def root():
    """A copy of the cached root (made first when there is none for today and
    these dependencies), removed at the end."""
    suite = host_suite()
    mirror = apt_mirror(suite)
    relations = dependencies()
    key = hashlib.sha256(("%s\n%s\n%s" % (suite, mirror, relations)).encode()).hexdigest()[:12]
    name = "%s-%s-%s" % (suite, datetime.date.today().isoformat(), key)
    os.makedirs(CACHE_DIR, exist_ok=True)
    work = tempfile.mkdtemp(prefix="work-", dir=CACHE_DIR)
    try:
        with open(os.path.join(CACHE_DIR, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            base = os.path.join(CACHE_DIR, name)
            if not os.path.exists(base + ".done"):
                for old in glob.glob(os.path.join(CACHE_DIR, suite + "-*")):
                    if os.path.isdir(old):
                        shutil.rmtree(old)
                    else:
                        os.unlink(old)
                make_base(base, suite, mirror, relations)
                open(base + ".done", "w").close()
            os.rmdir(work)
            must(subprocess.run(["cp", "-a", base, work], capture_output=True, text=True))
        os.makedirs(os.path.join(work, "run/systemd/system"), exist_ok=True)
        yield work
    finally:
        # The helper's state files are immutable (chattr +i) after a failed
        # purge.
        subprocess.run(["chattr", "-R", "-i", work], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="module")
def debs(root):
    """The new packages and the previous build (the new ones, repacked with a
    lower version), copied into the root's /tmp: version -> paths in the
    root."""
    version = field(deb_of(HELPER), "Version")
    older = version + "~previous1"
    out = {version: [], older: []}
    for package in (HELPER, DAEMON):
        deb = deb_of(package)
        for v in (version, older):
            os.makedirs(os.path.join(root, "tmp/debs", v), exist_ok=True)
            target = "/tmp/debs/%s/%s" % (v, os.path.basename(deb).replace(version, v, 1))
            out[v].append(target)
        shutil.copy(deb, root + out[version][-1])
        unpacked = tempfile.mkdtemp(dir=os.path.join(root, "tmp"))
        os.chmod(unpacked, 0o755)  # the package's "./", which dpkg-deb -b records
        must(subprocess.run(["dpkg-deb", "-R", deb, unpacked], capture_output=True, text=True))
        control = os.path.join(unpacked, "DEBIAN/control")
        with open(control) as f:
            text = f.read()
        text = re.sub(r"^Version: .*$", "Version: " + older, text, flags=re.M)
        text = text.replace("(= %s)" % version, "(= %s)" % older)
        with open(control, "w") as f:
            f.write(text)
        must(subprocess.run(["dpkg-deb", "-Znone", "-b", unpacked, root + out[older][-1]],
                            capture_output=True, text=True))
        shutil.rmtree(unpacked)
    return {"new": version, "old": older, "paths": out}


def status(root, package):
    r = in_root(root, ["dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}", package])
    return r.stdout.strip() if r.returncode == 0 else "unknown"


def policy_requests(root):
    path = root + POLICY_LOG
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def package_files(package):
    """The files (not directories) a package ships, as absolute paths."""
    out = subprocess.run(["dpkg-deb", "-c", deb_of(package)], check=True, capture_output=True,
                         text=True).stdout
    files = []
    for line in out.splitlines():
        path = line.split(None, 5)[5].split(" -> ")[0].lstrip(".")
        if not line.startswith("d"):
            files.append(path)
    return files


def snapshot(root):
    """Every path in the root but the ones dpkg itself keeps changing."""
    def compared(rel):
        return not any(rel == p or rel.startswith(p + "/") for p in NOT_COMPARED)
    paths = set()
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root)
        dirs[:] = [d for d in dirs if compared(os.path.normpath(os.path.join(rel, d)))]
        for name in dirs + files:
            path = os.path.normpath(os.path.join(rel, name))
            if compared(path):
                paths.add("/" + path)
    return paths


def immutable(path):
    r = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True)
    return r.returncode == 0 and "i" in r.stdout.split()[0]


def read(root, path):
    with open(root + path, "rb") as f:
        return f.read()


def state(root):
    """The helper's files (the log only as being there)."""
    return {name: read(root, path) if name != "log" else os.path.isfile(root + path)
            for name, path in STATE.items()}


def dpkg(root, *args):
    return must(in_root(root, ["dpkg", "--force-unsafe-io"] + list(args)))


# Shared between the ordered tests: the root before installation, the state
# after the helper made it.
seen = {}


def test_installing_the_previous_build_starts_nothing(root, debs):
    seen["before"] = snapshot(root)
    dpkg(root, "-i", *debs["paths"][debs["old"]])
    for package in (HELPER, DAEMON):
        assert status(root, package) == "ii " + debs["old"]
        missing = [f for f in package_files(package) if not os.path.lexists(root + f)]
        assert missing == [], (package, missing)
    # The helper is bus-activated: the installation asks for no start.
    assert policy_requests(root) == []


def test_the_installed_helper_makes_its_state(root, debs):
    # The real helper, started without a bus to reach, writes its log and
    # the developer-mode signature file (immutable) before it gives up.
    r = in_root(root, ["/usr/libexec/orrery/orrery-sync-helper"],
                env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/orrery-no-bus"}, timeout=60)
    assert r.returncode == 1, (r.stdout, r.stderr)
    for name in ("signature", "log"):
        assert os.path.isfile(root + STATE[name]), (name, r.stdout, r.stderr)
    assert immutable(root + STATE["signature"])
    # The two files the helper writes only on calls that need the account
    # server and a bus, at the helper's paths and modes.
    for name, text in (("nimoid", "nimo-lifecycle-test"),
                       ("privacy", '{"Logs":{"notice":{"UID":1000}}}')):
        os.makedirs(os.path.dirname(root + STATE[name]), mode=0o755, exist_ok=True)
        with open(os.open(root + STATE[name], os.O_CREAT | os.O_WRONLY, 0o600), "w") as f:
            f.write(text)
    for path in USER_FILES:
        os.makedirs(os.path.dirname(root + path), exist_ok=True)
        with open(root + path, "w") as f:
            f.write("kept\n")
    seen["state"] = state(root)


def test_the_upgrade_restarts_a_running_helper_and_keeps_the_state(root, debs):
    dpkg(root, "-i", *debs["paths"][debs["new"]])
    for package in (HELPER, DAEMON):
        assert status(root, package) == "ii " + debs["new"]
    # try-restart: a running helper serves with the new binary, a stopped one
    # stays stopped.
    assert policy_requests(root) == [HELPER_UNIT + " try-restart"]
    assert state(root) == seen["state"]
    assert immutable(root + STATE["signature"])


def test_the_programs_run_on_the_declared_dependencies_alone(root, debs):
    # The root holds the packages' Depends and nothing of their Recommends.
    r = must(in_root(root, ["orreryctl", "--help"]))
    assert "restore" in r.stdout
    r = in_root(root, ["orrery-orreryid-daemon", "-h"], timeout=60)
    assert r.returncode == 0 and "-d int" in r.stderr, (r.returncode, r.stdout, r.stderr)
    # (The helper ran in the test before.)


def test_removal_stops_the_helper_and_keeps_the_state(root, debs):
    dpkg(root, "-r", DAEMON, HELPER)
    assert policy_requests(root) == [HELPER_UNIT + " try-restart", HELPER_UNIT + " stop"]
    for package in (HELPER, DAEMON):
        left = [f for f in package_files(package) if os.path.lexists(root + f)]
        assert left == [], (package, left)
    # The helper stays known to dpkg (config-files), so that purge can run
    # its postrm.
    assert status(root, HELPER).startswith("rc ")
    assert state(root) == seen["state"]


def test_purge_removes_what_the_helper_made_and_nothing_else(root, debs):
    dpkg(root, "-P", DAEMON, HELPER)
    for package in (HELPER, DAEMON):
        assert status(root, package) == "unknown", (package, status(root, package))
    # The root is as it was before the installation, but for the files in
    # home directories, which stay.
    after = snapshot(root)
    user = {p for f in USER_FILES for p in parents(f)}
    assert after - seen["before"] == user - seen["before"]
    assert seen["before"] - after == set()
    for path in USER_FILES:
        assert read(root, path) == b"kept\n"
    # Purge asks for no start or stop.
    assert policy_requests(root) == [HELPER_UNIT + " try-restart", HELPER_UNIT + " stop"]


def parents(path):
    """path and its parent directories below the top level directory."""
    out = []
    while path.count("/") > 1:
        out.append(path)
        path = os.path.dirname(path)
    return out
