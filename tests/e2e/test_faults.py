"""Faults of the world around the daemon, end to end with real components.

Each test signs in, lets the first run store every module, injects one
fault in the middle of the next run, then takes the fault away. After
each: the daemon is still up, no setting is lost (every module's settings
on the machine equal the object the cloud index names), the state files
read back whole, every object the index names exists, and the next run
heals without a person. The gap between two runs of an account is cut to
one second (ORRERY_TEST_SYNC_GAP_MS) so the healing run needs no wait."""

import json
import os
import signal
import subprocess
import time
import urllib.parse
import urllib.request

import dbus
import pytest

from conftest import DEMO_UID, account_prop, sign_in
from orrery_stack import wait_until
from sync_support import (MODULES, enable_all, index, last_sync_file, last_sync_time,
                          module_object, stack_objects_of, state, sync_iface, wait_synced)

GAP_MS = "1000"


def devcloud(stack, path, body=None):
    origin = "http://127.0.0.1:%d" % stack.devcloud_urls["port"]
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(origin + path, data=data, method="GET" if body is None else "POST")
    return json.loads(urllib.request.urlopen(req, timeout=10).read() or b"{}")


def sync_server_path(stack, path):
    return urllib.parse.urlparse(stack.devcloud_urls["sync"]).path + path


def start_synced(stack, credentials_ttl=None):
    """Signed in, every switch on, the first run done."""
    stack.start_s3()
    if credentials_ttl:
        devcloud(stack, "/_devcloud/s3", {"endpoint": stack.s3_endpoint, "bucket": stack.S3_BUCKET,
                                          "region": "us-east-1", "ttl_seconds": credentials_ttl})
    stack.start_daemon(extra_env={"ORRERY_TEST_SYNC_GAP_MS": GAP_MS})
    stack.start_settings_standin(MODULES)
    sign_in(stack)
    enable_all(stack)
    wait_synced(stack, 0, 60)
    return stack


@pytest.fixture
def synced(stack):
    return start_synced(stack)


def edit(stack, module, key, value):
    doc = stack.settings(module)
    doc[key] = value
    stack.edit_settings(module, doc)
    return doc


def run(stack):
    """Asks for a run (the master switch off and on) and returns the
    LastSyncTime it started from."""
    before = last_sync_time(stack)
    s = sync_iface(stack)
    s.SwitcherSet("enabled", False, timeout=30)
    s.SwitcherSet("enabled", True, timeout=30)
    return before


def wait_run_ended(stack, timeout=60):
    """Waits until no run is in progress (State is not 100)."""
    assert wait_until(lambda: state(stack)[0] != 100, timeout, 0.2), stack.output("daemon")[-3000:]
    return state(stack)


def heal(stack, timeout=90):
    """A run after the fault is gone completes. A request that comes within
    the gap after the last run is skipped, and LastSyncTime counts whole
    seconds: ask again until a run completed in a later second."""
    before = last_sync_time(stack)
    deadline = time.time() + timeout
    while time.time() < deadline:
        time.sleep(1.5)
        run(stack)
        if wait_until(lambda: last_sync_time(stack) > before and state(stack)[0] == 200, 15, 0.2):
            return last_sync_time(stack)
    raise AssertionError("no healing run: State %r\n%s" % (state(stack), stack.output("daemon")[-3000:]))


def heals_with(stack, module, key, value):
    """The next run completes, everything is sound, and the cloud holds the
    edit made before the fault."""
    heal(stack)
    assert_sound(stack)
    idx, _ = index(stack, DEMO_UID)
    assert module_object(stack, DEMO_UID, module, idx[module])[key] == value


def assert_sound(stack):
    """The daemon is up, every state file reads back whole, the index names
    objects that exist, and the machine's settings are the ones the index
    names."""
    assert stack.procs["daemon"].poll() is None, stack.output("daemon")[-3000:]
    with open(last_sync_file(stack, DEMO_UID)) as f:
        assert int(f.read()) > 0
    switch_file = os.path.join(stack.home, ".config/orrery/orrery-sync-daemon",
                               "switcher-%d.json" % DEMO_UID)
    with open(switch_file) as f:
        switches = json.load(f)
    assert switches, switch_file
    idx, _ = index(stack, DEMO_UID)
    assert idx is not None
    for m in MODULES:
        assert idx[m], m
        assert module_object(stack, DEMO_UID, m, idx[m]) == stack.settings(m), m


# ---- the servers -------------------------------------------------------


@pytest.mark.parametrize("fault", [
    {"status": 500, "body": "internal error"},
    {"status": 200, "body": "<html>not json"},
    {"status": 200, "body": json.dumps({"result": True, "code": 0, "data": {"k": "x" * 4000}}),
     "truncate": True},
    # Past the storage layer's 30-second limit; once, as each such answer
    # holds a run for the whole limit.
    {"status": 200, "body": "{}", "delay_ms": 40000, "times": 1},
], ids=["5xx", "garbage", "cut-short", "slow"])
def test_the_sync_server_failing_mid_run_loses_nothing(stack, fault):
    # Storage credentials that expire at once, so that every run asks the
    # sync server for new ones and meets the fault there.
    start_synced(stack, credentials_ttl=1)
    time.sleep(1.5)
    devcloud(stack, "/_devcloud/requests/clear", {})
    edit(stack, "dock", "icon_size", 48)
    # Every sync-server request of the next run gets the fault.
    answer = {k: v for k, v in fault.items() if k != "times"}
    for path in ("/timeVersion", "/minio/auth"):
        for _ in range(fault.get("times", 4)):
            devcloud(stack, "/_devcloud/script",
                     dict(answer, method="GET", path=sync_server_path(stack, path)))
    run(stack)

    def asked():
        return {r["path"] for r in devcloud(stack, "/_devcloud/requests") if r["server"] == "sync"}

    assert wait_until(lambda: asked() & {"/timeVersion", "/minio/auth"}, 30), (
        devcloud(stack, "/_devcloud/requests"), stack.output("daemon")[-4000:])
    wait_run_ended(stack, 120)
    # The fault answers the run did not use are dropped; the next run
    # carries the edit.
    devcloud(stack, "/_devcloud/script/clear", {})
    heals_with(stack, "dock", "icon_size", 48)


def test_the_object_store_killed_mid_run_then_back(synced):
    stack = synced
    edit(stack, "dock", "icon_size", 40)
    lock = not stack.settings("power")["sleep_lock"]
    edit(stack, "power", "sleep_lock", lock)
    # The run stops in power's Get after dock was uploaded; the store goes
    # away there.
    with open(os.path.join(stack.settings_dir, "power.hang"), "w") as f:
        f.write("3")
    gets = stack.output("standin").count("Get power")
    run(stack)
    assert wait_until(lambda: stack.output("standin").count("Get power") > gets, 30)
    stack.stop("s3rver", sig=signal.SIGKILL)
    wait_run_ended(stack, 90)
    os.unlink(os.path.join(stack.settings_dir, "power.hang"))
    assert stack.procs["daemon"].poll() is None
    stack.restart_s3rver()
    heals_with(stack, "dock", "icon_size", 40)
    idx, _ = index(stack, DEMO_UID)
    assert module_object(stack, DEMO_UID, "power", idx["power"])["sleep_lock"] == lock


# ---- the settings daemons ----------------------------------------------


def test_a_settings_daemon_hanging_in_get_ends_the_run_and_the_next_heals(synced):
    stack = synced
    effects = dict(stack.settings("audio")["soundeffect"], trash_empty=False)
    edit(stack, "audio", "soundeffect", effects)
    with open(os.path.join(stack.settings_dir, "audio.hang"), "w") as f:
        f.write("3600")
    run(stack)
    # The bus call's own limit ends the wait.
    wait_run_ended(stack, 120)
    os.unlink(os.path.join(stack.settings_dir, "audio.hang"))
    heals_with(stack, "audio", "soundeffect", effects)


def other_machine(stack, tmp_path, machine_id):
    """A second machine of the account (a whole stack on the same servers),
    signed in, every switch on, its first runs done. The caller closes it."""
    from orrery_stack import Stack
    from conftest import BUILD_DIR, SOURCE_DIR
    other = Stack(SOURCE_DIR, BUILD_DIR, workdir=str(tmp_path / "other"), machine_id=machine_id)
    try:
        other.start_buses()
        other.start_keyring()
        other.use_servers(stack)
        other.start_helper()
        other.start_daemon(extra_env={"ORRERY_TEST_SYNC_GAP_MS": GAP_MS})
        other.start_settings_standin(MODULES)
        sign_in(other)
        enable_all(other)
        wait_synced(other, 0, 60)
        heal(other)
    except BaseException:
        other.close()
        raise
    return other


def test_a_failing_set_keeps_the_cloud_change_for_the_next_run(synced, tmp_path):
    """Another machine of the account changes power; on this machine the
    power settings daemon refuses Set. The change is not lost: the next run,
    with Set working again, applies it."""
    stack = synced
    other = other_machine(stack, tmp_path, "f" * 32)
    try:
        lock = not other.settings("power")["screen_black_lock"]
        doc = edit(other, "power", "screen_black_lock", lock)
        heal(other)
        idx, _ = index(stack, DEMO_UID)
        assert module_object(stack, DEMO_UID, "power", idx["power"]) == doc

        with open(os.path.join(stack.settings_dir, "power.setfail"), "w"):
            pass
        run(stack)
        wait_run_ended(stack, 90)
        assert stack.settings("power")["screen_black_lock"] != lock
        assert stack.procs["daemon"].poll() is None
        os.unlink(os.path.join(stack.settings_dir, "power.setfail"))
        heal(stack)
        assert stack.settings("power") == doc
        assert_sound(stack)
    finally:
        other.close()


def s3check(stack, path, body):
    req = urllib.request.Request("http://%s%s" % (stack.s3_endpoint, path),
                                 data=json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(req, timeout=10).read()


def test_a_daemon_killed_between_upload_and_index_write_loses_no_change(synced, tmp_path):
    """This machine uploads its dock edit and is killed while its index
    write is on the way (the write never lands); meanwhile another machine
    changes another dock setting and syncs. Once this machine runs again,
    both changes are on both machines."""
    stack = synced
    other = other_machine(stack, tmp_path, "e" * 32)
    try:
        icon = 64 if stack.settings("dock")["icon_size"] != 64 else 72
        edit(stack, "dock", "icon_size", icon)
        # The index write waits in the store's check and is answered 500:
        # it never lands.
        s3check(stack, "/_s3check/script",
                {"method": "PUT", "path_has": "/index.", "status": 500, "delay_ms": 30000})
        uploads = len(stack_objects_of(stack, DEMO_UID, "dock"))
        run(stack)
        assert wait_until(lambda: len(stack_objects_of(stack, DEMO_UID, "dock")) > uploads, 60), \
            stack.output("daemon")[-3000:]
        time.sleep(1)  # into the index write's wait
        stack.stop("daemon", sig=signal.SIGKILL)
        s3check(stack, "/_s3check/clear", {})

        position = "left" if other.settings("dock")["position"] != "left" else "right"
        edit(other, "dock", "position", position)
        heal(other)

        stack.start_daemon(extra_env={"ORRERY_TEST_SYNC_GAP_MS": GAP_MS})
        heal(stack)
        heal(other)
        for m in (stack, other):
            assert m.settings("dock")["icon_size"] == icon, m.settings("dock")
            assert m.settings("dock")["position"] == position, m.settings("dock")
        assert_sound(stack)
    finally:
        other.close()


# ---- the keyring ---------------------------------------------------------


def test_a_stopped_keyring_fails_the_run_and_the_next_heals(synced):
    """A keyring that does not answer says nothing about what this machine
    applied last: the run fails for the module and leaves the local edit
    where it is (never the cloud's older record over it), and the next run
    after the keyring answers uploads it."""
    stack = synced
    edit(stack, "dock", "icon_size", 56)
    os.kill(stack.keyring_pid, signal.SIGSTOP)
    try:
        run(stack)
        # The run ends with the module's failure, not "Synchronized".
        assert wait_until(lambda: state(stack)[0] not in (100, 200), 120, 0.2), \
            stack.output("daemon")[-3000:]
        assert stack.procs["daemon"].poll() is None
        assert stack.settings("dock")["icon_size"] == 56
    finally:
        os.kill(stack.keyring_pid, signal.SIGCONT)
    heals_with(stack, "dock", "icon_size", 56)
    assert stack.settings("dock")["icon_size"] == 56


LOGIN_COLLECTION = "/org/freedesktop/secrets/collection/login"


def secret_service(stack):
    bus = stack.session_conn()
    return bus, dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                               "org.freedesktop.Secret.Service")


def lock_keyring(stack):
    _, service = secret_service(stack)
    locked, prompt = service.Lock([dbus.ObjectPath(LOGIN_COLLECTION)])
    assert prompt == "/" and LOGIN_COLLECTION in locked


def unlock_keyring(stack, password="orrery"):
    """Unlocks the login collection without a prompt, as the session's
    sign-in does: the keyring daemon's own call that takes the password."""
    bus, service = secret_service(stack)
    _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
    internal = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                              "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
    internal.UnlockWithMasterPassword(
        dbus.ObjectPath(LOGIN_COLLECTION),
        dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(password.encode()), "text/plain")))


def test_a_locked_keyring_fails_the_run_without_a_prompt_and_unlocking_heals(synced):
    """The screen locker locked the keyring: no prompt can be shown to a
    session daemon's run, so the run fails (the daemon does not hang on
    the prompt) and the next run after the unlock heals."""
    stack = synced
    edit(stack, "dock", "icon_size", 52)
    lock_keyring(stack)
    try:
        run(stack)
        wait_run_ended(stack, 120)
        assert stack.procs["daemon"].poll() is None
        idx, _ = index(stack, DEMO_UID)
        assert module_object(stack, DEMO_UID, "dock", idx["dock"])["icon_size"] != 52
    finally:
        unlock_keyring(stack)
    heals_with(stack, "dock", "icon_size", 52)


def test_a_killed_keyring_fails_the_run_and_its_restart_heals(synced):
    """The keyring daemon dies: the run fails, the daemon stays up, and
    once the keyring is back (it keeps the login collection on disk) the
    next run heals with the session it holds, no new sign-in."""
    stack = synced
    edit(stack, "dock", "icon_size", 44)
    os.kill(stack.keyring_pid, signal.SIGKILL)
    assert wait_until(lambda: not stack.has_name("session", "org.freedesktop.secrets"), 10)
    run(stack)
    wait_run_ended(stack, 120)
    assert stack.procs["daemon"].poll() is None
    stack.start_keyring()
    heals_with(stack, "dock", "icon_size", 44)


# ---- devcloud killed -------------------------------------------------------


def test_the_servers_killed_mid_run_then_back(synced):
    """The cloud's servers go away in the middle of a run (killed, so
    connections are refused) and come back on the same address with the
    sessions they had issued: nothing is lost meanwhile, the daemon keeps
    its sign-in, and the next run heals."""
    stack = synced
    edit(stack, "dock", "icon_size", 36)
    stack.stop("devcloud", signal.SIGKILL)
    run(stack)
    wait_run_ended(stack, 120)
    assert stack.procs["daemon"].poll() is None
    assert_sound_offline(stack)
    stack.restart_devcloud()
    heals_with(stack, "dock", "icon_size", 36)
    assert account_prop(stack, "IsLogin"), "signed out by a server restart"


def assert_sound_offline(stack):
    """What assert_sound checks that needs no server: the state files
    read back whole."""
    with open(last_sync_file(stack, DEMO_UID)) as f:
        assert int(f.read()) > 0
    switch_file = os.path.join(stack.home, ".config/orrery/orrery-sync-daemon",
                               "switcher-%d.json" % DEMO_UID)
    with open(switch_file) as f:
        assert json.load(f)


# ---- the disk ------------------------------------------------------------


def small_fs_at(tmp_path, name, d):
    """Moves directory d onto a 1-MiB file system of its own (d becomes a
    symbolic link to it); returns the mount point and a function that fills
    it up."""
    mnt = str(tmp_path / name)
    os.makedirs(mnt)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt], capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a small file system here: " + r.stderr.decode().strip())
    subprocess.run(["cp", "-a", d + "/.", mnt], check=True)
    subprocess.run(["rm", "-rf", d], check=True)
    os.symlink(mnt, d)

    def fill():
        path = os.path.join(mnt, "filler")
        subprocess.run(["dd", "if=/dev/zero", "of=" + path, "bs=4k", "count=1000"],
                       capture_output=True)
        return path
    return mnt, fill


def test_a_full_home_keeps_every_state_file_whole(synced, tmp_path):
    """The daemon's state directories live on small file systems that fill
    up: a switch change cannot be written and says so, a run cannot record its time,
    every file keeps its old content, and once space is back the next run
    heals."""
    stack = synced
    dirs = {"config": os.path.join(stack.home, ".config/orrery"),
            "cache": os.path.join(stack.home, ".cache/orrery")}
    mounts = {}
    fillers = {}
    try:
        for name, d in dirs.items():
            mounts[name], fillers[name] = small_fs_at(tmp_path, name, d)

        switch_file = os.path.join(dirs["config"], "orrery-sync-daemon",
                                   "switcher-%d.json" % DEMO_UID)
        last_file = last_sync_file(stack, DEMO_UID)
        with open(switch_file, "rb") as f:
            switches_before = f.read()
        with open(last_file, "rb") as f:
            last_before = f.read()

        # The switch file's directory is full.
        filler = fillers["config"]()
        with pytest.raises(dbus.DBusException) as e:
            sync_iface(stack).SwitcherSet("dock", False, timeout=30)
        assert "No space left on device" in e.value.get_dbus_message()
        with open(switch_file, "rb") as f:
            assert f.read() == switches_before
        # The change stays in memory (the set in memory is the truth between
        # loads) and reaches the file with the next change that writes.
        assert not sync_iface(stack).SwitcherGet("dock", timeout=30)
        os.unlink(filler)
        sync_iface(stack).SwitcherSet("dock", True, timeout=30)
        with open(switch_file) as f:
            assert json.load(f)["dock"] is True

        # The last-sync-time file's directory is full during a run.
        filler = fillers["cache"]()
        edit(stack, "dock", "icon_size", 60)
        time.sleep(1.5)
        run(stack)
        assert wait_until(lambda: "dock" in stack.output("standin").split("Get")[-1]
                          or state(stack)[0] == 100, 20)
        wait_run_ended(stack, 90)
        with open(last_file, "rb") as f:
            assert f.read() == last_before
        assert stack.procs["daemon"].poll() is None
        os.unlink(filler)

        heals_with(stack, "dock", "icon_size", 60)
    finally:
        for name, d in dirs.items():
            if os.path.islink(d):
                os.unlink(d)
            if name in mounts:
                subprocess.run(["cp", "-a", mounts[name] + "/.", d], capture_output=True)
                subprocess.run(["umount", "-l", mounts[name]], capture_output=True)


def test_a_full_disk_under_the_read_position_hands_no_notice_out_twice(stack, tmp_path):
    """The message pull cannot write its read position: the notice is
    handled once, the file keeps its old content, a second pull does not
    hand the notice out again, and once space is back the position
    reaches the file."""
    from test_messages import APP, calls, cloud_notice, position, push, start_mock
    from test_cloud_files import cloud
    app = start_mock(stack, *APP, "OnMessage", "ay", "")
    stack.start_daemon()
    sign_in(stack)
    d = os.path.join(stack.root, "var/log/orrery-orreryid-daemon")
    mnt = None
    try:
        mnt, fill = small_fs_at(tmp_path, "seqid", d)
        with open(os.path.join(d, "id"), "rb") as f:
            before = f.read()
        filler = fill()
        push(stack, cloud_notice(1, "another-machine"))
        for _ in range(2):
            try:
                cloud(stack).PullMessage(timeout=30)
            except dbus.DBusException as e:
                assert "No space left on device" in stack.output("daemon"), e
        assert len(calls(app, "OnMessage")) == 1, "handed out again"
        with open(os.path.join(d, "id"), "rb") as f:
            assert f.read() == before
        assert stack.procs["daemon"].poll() is None
        os.unlink(filler)

        push(stack, cloud_notice(2, "another-machine"))
        cloud(stack).PullMessage(timeout=30)
        assert len(calls(app, "OnMessage")) == 2
        assert position(stack) == {"open-demo-1001": 2}
    finally:
        if os.path.islink(d):
            os.unlink(d)
            subprocess.run(["cp", "-a", mnt + "/.", d], capture_output=True)
        if mnt:
            subprocess.run(["umount", "-l", mnt], capture_output=True)
