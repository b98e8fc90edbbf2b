"""An account with years of history, end to end.

The account's store holds thousands of old versions before the daemon
starts: dock and index versions of 35 to 95 days ago, and an index of two
hours ago that names an old dock version. The first run after start-up
syncs and prunes: of each key the newest 100 versions stay, with the one
the newest index names; everything older goes. `orreryctl history` then
pages through what is left, newest first, the current version marked."""

import http.client
import json
import os
import subprocess
import time
import urllib.parse

from conftest import DEMO_UID, SOURCE_DIR, sign_in
from sync_support import account_prefix, enable_all, index, stack_objects_of, wait_synced

TOOL = os.path.join(SOURCE_DIR, "tools/orreryctl/orreryctl")
DAY = 86400


def version(seconds, n=0):
    return "%010d%04d" % (seconds, n)


def seed(upstream, bucket, objects):
    """Puts objects (name -> bytes) straight into the S3 server, over one
    connection."""
    u = urllib.parse.urlparse(upstream)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    for name, body in objects.items():
        conn.request("PUT", "/%s/%s" % (bucket, urllib.parse.quote(name)), body=body,
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        assert r.status == 200, (name, r.status)
    conn.close()


def ctl(stack, *args):
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=stack.session_address)
    r = subprocess.run(["/usr/bin/python3", TOOL, "--json"] + list(args), capture_output=True,
                       text=True, env=env, timeout=120)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return json.loads(r.stdout)


def test_old_versions_are_pruned_in_the_first_run_and_history_pages(stack):
    servers = stack.start_s3()
    now = int(time.time())
    prefix = account_prefix(DEMO_UID)
    dock = {"version": "1.0", "icon_size": 48, "position": "left"}
    docks = [version(now - 35 * DAY - i * 3456, i % 10) for i in range(1500)]
    indexes = [version(now - 35 * DAY - i * 3456 - 7, i % 10) for i in range(2000)]
    named = docks[700]  # old, and in use
    objects = {prefix + "dock." + v: json.dumps(dict(dock, icon_size=20 + i % 30)).encode()
               for i, v in enumerate(docks)}
    objects.update({prefix + "index." + v: json.dumps({"dock": docks[-1]}).encode()
                    for v in indexes})
    newest = version(now - 7200)
    objects[prefix + "index." + newest] = json.dumps({"dock": named}).encode()
    seed(servers["s3rver"], stack.S3_BUCKET, objects)

    stack.start_daemon()
    stack.start_settings_standin(["dock", "power"])
    sign_in(stack)
    enable_all(stack)
    wait_synced(stack, 0, 120)

    # Pruned in this first run: the newest 100 dock versions and the one the
    # index names stay (with what the run itself wrote); of the index
    # versions the newest 100 (the run's own among them).
    left = set(stack_objects_of(stack, DEMO_UID, "dock"))
    kept = set(sorted(docks)[-100:]) | {named}
    assert kept <= left
    assert len(left - kept) <= 2, sorted(left - kept)
    left_index = sorted(stack_objects_of(stack, DEMO_UID, "index"))
    assert len(left_index) == 100, len(left_index)
    assert newest in left_index
    log = stack.output("daemon")
    if os.path.exists(stack.daemon_log()):
        with open(stack.daemon_log()) as f:
            log += f.read()
    assert "pruned" in log, log[-3000:]

    # History pages, 40 at a time, through all that is left.
    current = index(stack, DEMO_UID)[0]["dock"]
    seen, before, pages = [], None, 0
    while True:
        args = ["history", "dock", "--limit", "40"] + (["--before", before] if before else [])
        page = ctl(stack, *args)
        listed = [v for v in page["versions"] if not v["local_backup"]]
        assert len(listed) <= 40
        seen += [v["version"] for v in listed]
        assert [v["version"] for v in listed if v["current"]] in ([], [current])
        pages += 1
        before = page["next_before"]
        if not before:
            break
        assert pages < 10
    assert seen == sorted(left, reverse=True)
    assert current in seen
    assert pages == (len(left) + 39) // 40
