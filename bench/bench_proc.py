"""What the benchmarks read about a process from /proc: its private heap,
its resident size, and the voluntary context switches (wake-ups) of each of
its threads by name. Shared by daemon_bench.py and burst_bench.py."""

import os
import re
import time


def memory_kb(pid):
    """(Pss_Anon, VmRSS) in kB."""
    pss = rss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss_Anon:"):
                pss = int(line.split()[1])
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return pss, rss


def thread_switches(pid):
    """{tid: (name, voluntary context switches)} of every live thread."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                m = re.search(r"^voluntary_ctxt_switches:\s*(\d+)", f.read(), re.M)
            out[int(tid)] = (name, int(m.group(1)) if m else 0)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def idle_wakeups(pids, seconds, interval=1.0):
    """Voluntary context switches per second over `seconds` of each process
    in `pids`, in total and by thread name: {pid: (total, {name: (rate,
    threads)})}. Threads are sampled every `interval` seconds (reading /proc
    does not wake the process), so a thread that starts or ends inside the
    window is counted from its first to its last sample."""
    first = {pid: {} for pid in pids}
    last = {pid: {} for pid in pids}
    end = time.monotonic() + seconds
    while True:
        for pid in pids:
            for tid, (name, n) in thread_switches(pid).items():
                first[pid].setdefault(tid, (name, n))
                last[pid][tid] = (name, n)
        if time.monotonic() >= end:
            break
        time.sleep(min(interval, max(0.0, end - time.monotonic())))
    out = {}
    for pid in pids:
        by_name = {}
        for tid, (name, n) in last[pid].items():
            by_name.setdefault(name, [0, 0])
            by_name[name][0] += n - first[pid][tid][1]
            by_name[name][1] += 1
        total = sum(v[0] for v in by_name.values())
        out[pid] = (total / seconds, {k: (v[0] / seconds, v[1]) for k, v in sorted(by_name.items())})
    return out


def format_wakeups(per_s, by_name):
    parts = ["%s×%d %.3f" % (name, count, rate) for name, (rate, count) in by_name.items()]
    return "%.3f /s (by thread: %s)" % (per_s, ", ".join(parts))


def use_packaged_log_level(stack, source_dir):
    """The local stack runs its programs at debug level (it writes the settings
    file again when devcloud starts, so call this after that); the figures are
    taken at the level the packaged settings file gives (debug logging adds
    the call monitors and a log line per call)."""
    level = "info"
    with open(os.path.join(source_dir, "data/settings.ini")) as f:
        for line in f:
            k, _, v = line.partition("=")
            if k.strip().lower() == "loglevel":
                level = v.strip()
    path = os.path.join(stack.root, "usr/share/orrery-orreryid-daemon/settings/settings.ini")
    with open(path) as f:
        lines = f.read().splitlines()
    lines = ["LogLevel = " + level if l.strip().lower().startswith("loglevel") else l for l in lines]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return level
