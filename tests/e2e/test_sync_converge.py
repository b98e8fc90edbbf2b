"""Two machines, one account: random edits on both sides, synchronised in
random order and sometimes at the same moment, end with both machines
holding the same settings and no edit lost except to a later edit of the
same setting on the other machine: of two edits of one setting, the one
whose machine synced later stays, and every setting nobody edited keeps
its value. A second run through the S3 store uses a fixed seed whose every
round has both machines edit one setting.

Each machine is a whole stack of its own (buses, keyring, helper, daemon,
settings stand-in, HOME); both talk to one devcloud and one object store,
which the cloud server names for the account: the S3 store, or devcloud's
UpYun or UCloud stand-in (the test runs once through each). The
randomness is seeded; the seed is printed with every failure (set
ORRERY_SEED to repeat a run)."""

import copy
import os
import random
import threading
import time
import uuid

import pytest

from conftest import BUILD_DIR, DEMO_UID, SOURCE_DIR, sign_in
from orrery_stack import Stack
from sync_support import (MODULES, enable_all, index, last_sync_time, module_object,
                          stack_objects_of, sync_iface, trigger, wait_synced)

# The settings the test edits: (module, path) → the values to choose from.
# "version" is kept by each machine as it is and left out of the comparison.
CHOICES = {
    ("dock", ("icon_size",)): [32, 40, 48, 56, 64, 72],
    ("dock", ("position",)): ["top", "bottom", "left", "right"],
    ("dock", ("hide_mode",)): ["keep-showing", "keep-hidden", "smart-hide"],
    ("dock", ("display_mode",)): ["fashion", "efficient"],
    ("power", ("screen_black_lock",)): [True, False],
    ("power", ("sleep_lock",)): [True, False],
    ("appearance", ("font_size",)): [9.0, 10.5, 12.0, 14.0],
    ("appearance", ("gtk",)): ["orrery-light", "orrery-dark", "orrery-auto"],
    ("appearance", ("icon",)): ["bloom", "flow", "vintage"],
    ("audio", ("soundeffect", "message")): [True, False],
    ("audio", ("soundeffect", "trash_empty")): [True, False],
    ("audio", ("soundeffect", "device_added")): [True, False],
}
ROUNDS = 4
# A fixed seed for the run in which both machines edit one setting in every
# round and sync one after the other, so that the later sync must win.
CONFLICT_SEED = 20261217
# Seconds between two runs of the account on one machine (the daemon's own
# 30 is cut for this test through ORRERY_TEST_SYNC_GAP_MS).
GAP = 3


def get_path(doc, path):
    for p in path:
        doc = doc[p]
    return doc


def set_path(doc, path, value):
    for p in path[:-1]:
        doc = doc[p]
    doc[path[-1]] = value


def comparable(doc):
    doc = copy.deepcopy(doc)
    doc.pop("version", None)
    return doc


@pytest.fixture(params=["minio", "upyun", "ucloud"])
def machines(request, tmp_path):
    a = Stack(SOURCE_DIR, BUILD_DIR, workdir=str(tmp_path / "a"))
    b = Stack(SOURCE_DIR, BUILD_DIR, workdir=str(tmp_path / "b"), machine_id=uuid.uuid4().hex)
    try:
        a.start_buses()
        a.start_keyring()
        a.start_devcloud()
        a.start_s3()
        a.use_storage(request.param)
        a.start_helper()
        b.start_buses()
        b.start_keyring()
        b.use_servers(a)
        b.start_helper()
        for m in (a, b):
            # The gap between two runs of the account is cut to GAP seconds;
            # its own rule is tested where it is the subject.
            m.start_daemon(extra_env={"ORRERY_TEST_SYNC_GAP_MS": str(GAP * 1000)})
            m.start_settings_standin(MODULES)
        yield a, b
    finally:
        for m in (b, a):
            m.close()


def sync_both(order, a, b):
    """Runs one quick sync on each machine in the given order ("ab", "ba")
    or at the same moment ("both"); returns when both completed."""
    before = {id(a): last_sync_time(a), id(b): last_sync_time(b)}
    if order == "both":
        threads = [threading.Thread(target=trigger, args=(m,)) for m in (a, b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for m in (a, b):
            wait_synced(m, before[id(m)])
    else:
        first, second = (a, b) if order == "ab" else (b, a)
        trigger(first)
        wait_synced(first, before[id(first)])
        trigger(second)
        wait_synced(second, before[id(second)])
    # The next runs come after the gap of both machines.
    time.sleep(max(0.0, max(last_sync_time(a), last_sync_time(b)) + GAP + 1 - time.time()))


@pytest.mark.parametrize("mode", ["random", "conflicts"])
def test_two_machines_converge(machines, mode):
    a, b = machines
    if mode == "conflicts" and a.storage != "minio":
        pytest.skip("the fixed seed of same-setting edits runs through the S3 store only")
    if mode == "conflicts":
        seed = CONFLICT_SEED
    else:
        seed = int(os.environ.get("ORRERY_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    note = "%s, seed %d (ORRERY_SEED=%d repeats a random run)" % (mode, seed, seed)
    print(note)

    for m in (a, b):
        sign_in(m)
        enable_all(m, master=False)
    # The runs 30 seconds after start and sign-in find the master switch
    # off; they pass without a gap record.
    time.sleep(36)
    sync_iface(a).SwitcherSet("enabled", True, timeout=30)
    wait_synced(a, 0)
    sync_iface(b).SwitcherSet("enabled", True, timeout=30)
    wait_synced(b, 0)
    time.sleep(max(0.0, max(last_sync_time(a), last_sync_time(b)) + GAP + 1 - time.time()))
    for mod in MODULES:
        assert comparable(a.settings(mod)) == comparable(b.settings(mod)), (mod, note)
    seeded = {mod: comparable(a.settings(mod)) for mod in MODULES}

    # For each setting: the order of the syncs of the round it was last
    # edited in, and the values it was given in that round, by machine.
    last_edits = {}
    history = []
    for rnd in range(ROUNDS):
        edits = {"a": {}, "b": {}}
        keys = list(CHOICES)
        current = {"a": {mod: a.settings(mod) for mod in MODULES},
                   "b": {mod: b.settings(mod) for mod in MODULES}}

        def new_value(side, key):
            # An edit always changes the setting on its machine.
            mod, path = key
            now = get_path(current[side][mod], path)
            return rng.choice([v for v in CHOICES[key] if v != now])

        for side in ("a", "b"):
            for key in rng.sample(keys, rng.randint(1, 4)):
                edits[side][key] = new_value(side, key)
        # Sometimes (always, for the fixed seed) both machines change the
        # same setting in one round.
        if mode == "conflicts" or rng.random() < 0.5:
            key = rng.choice(keys)
            edits["a"][key] = new_value("a", key)
            edits["b"][key] = new_value("b", key)
        for side, m in (("a", a), ("b", b)):
            docs = {}
            for (mod, path), value in edits[side].items():
                docs.setdefault(mod, m.settings(mod))
                set_path(docs[mod], path, value)
            for mod, doc in docs.items():
                m.edit_settings(mod, doc)
        order = rng.choice(["ab", "ba"] if mode == "conflicts" else ["ab", "ba", "both"])
        for key in set(edits["a"]) | set(edits["b"]):
            last_edits[key] = (order, {side: edits[side][key] for side in ("a", "b")
                                       if key in edits[side]})
        history.append((rnd, order, edits))
        sync_both(order, a, b)

    # Two more runs on each side.
    sync_both("ab", a, b)
    sync_both("ba", a, b)

    detail = "%s\nrounds: %r" % (note, history)
    for mod in MODULES:
        assert comparable(a.settings(mod)) == comparable(b.settings(mod)), (mod, detail)
    # Every setting: the value of its last edit (of the machine that synced
    # later when both edited it; either when they synced at once); every
    # setting nobody edited: its value after the first sync.
    expected = copy.deepcopy(seeded)
    for key, (order, by_side) in last_edits.items():
        mod, path = key
        got = get_path(a.settings(mod), path)
        if len(by_side) == 2 and order != "both":
            allowed = [by_side["b" if order == "ab" else "a"]]
        else:
            allowed = list(by_side.values())
        assert got in allowed, (key, got, order, by_side, detail)
        set_path(expected[mod], path, got)
    for mod in MODULES:
        assert comparable(a.settings(mod)) == expected[mod], (mod, detail)

    # The index names an object holding the settings both machines have.
    idx, _ = index(a, DEMO_UID)
    for mod in MODULES:
        assert idx[mod] in stack_objects_of(a, DEMO_UID, mod), (mod, idx[mod], detail)
        assert comparable(module_object(a, DEMO_UID, mod, idx[mod])) == \
            comparable(a.settings(mod)), (mod, detail)
