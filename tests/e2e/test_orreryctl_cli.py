"""orreryctl without a daemon: what it says about itself must agree with the
project and with itself. The version with the CMake project and the Debian
changelog; the commands and options with the manual page and the bash
completion; the --json forms before and after the command; and the
completion's answers, run in bash the way bash runs them.

What needs the daemon (versions offered by the completion, colour, typed
errors, watch) is in test_orreryctl.py, on the two-machine stack."""

import json
import os
import re
import shlex
import subprocess
import types

import pytest

from conftest import SOURCE_DIR
from sync_support import SWITCHES

TOOL = os.path.join(SOURCE_DIR, "tools/orreryctl/orreryctl")
COMPLETION = os.path.join(SOURCE_DIR, "tools/orreryctl/orreryctl.bash")
MAN_PAGE = os.path.join(SOURCE_DIR, "docs/man/orreryctl.1")
NO_BUS = "unix:path=/nonexistent/orreryctl-test-bus"


def run_tool(*args, env=None):
    e = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=NO_BUS)
    e.update(env or {})
    return subprocess.run(["/usr/bin/python3", TOOL] + list(args), capture_output=True,
                          text=True, env=e, timeout=60, stdin=subprocess.DEVNULL)


def complete(words, env=None):
    """What the completion offers for the last of `words` (the word under
    the cursor, "" for a new one): the function run by bash with
    COMP_WORDS and COMP_CWORD set, COMPREPLY printed one a line."""
    script = "\n".join([
        "source %s" % shlex.quote(COMPLETION),
        "COMP_WORDS=(%s)" % " ".join(shlex.quote(w) for w in words),
        "COMP_CWORD=%d" % (len(words) - 1),
        "COMP_LINE=%s" % shlex.quote(" ".join(words)),
        "COMP_POINT=${#COMP_LINE}",
        "_orreryctl",
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
    ])
    e = dict(os.environ)
    e.update(env or {})
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                       text=True, env=e, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and r.stderr == "", (words, r.stderr)
    return [line for line in r.stdout.splitlines() if line]


def load_tool():
    """The tool's code as a module (its file has no .py suffix)."""
    module = types.ModuleType("orreryctl_under_test")
    module.__file__ = TOOL
    with open(TOOL) as f:
        exec(compile(f.read(), TOOL, "exec"), module.__dict__)
    return module


def commands_and_options(tool):
    """{command: its long options} from the tool's own parser."""
    import argparse
    p = tool.parser()
    sub = next(a for a in p._actions if isinstance(a, argparse._SubParsersAction))
    out = {}
    for name, parser in sub.choices.items():
        out[name] = {o for a in parser._actions for o in a.option_strings if o.startswith("--")}
    return out


def man_text():
    r = subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou", MAN_PAGE],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def section(text, name):
    m = re.search(r"^%s\n(.*?)(?=^[A-Z][A-Z ]+\n)" % re.escape(name), text, re.M | re.S)
    assert m, name
    return m.group(1)


def test_version_is_the_project_version():
    tool = load_tool()
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        cmake = re.search(r"^project\(\s*\S+\s+VERSION\s+([0-9.]+)", f.read(), re.M).group(1)
    with open(os.path.join(SOURCE_DIR, "debian/changelog")) as f:
        full = re.match(r"\S+ \(([^)]+)\)", f.readline()).group(1)
    # Upstream version: without the epoch and the Debian revision.
    upstream = full.split(":", 1)[-1].rsplit("-", 1)[0] if "-" in full else full.split(":", 1)[-1]
    with open(MAN_PAGE) as f:
        th = re.search(r'^\.TH .*"orrery ([0-9.]+)"', f.read(), re.M).group(1)
    assert tool.VERSION == cmake == upstream == th, (tool.VERSION, cmake, upstream, th)
    r = run_tool("--version")
    assert (r.returncode, r.stdout) == (0, "orreryctl %s\n" % cmake), (r.stdout, r.stderr)


def test_manual_page_and_help_cover_every_command_option_and_exit_status():
    r = subprocess.run(["groff", "-man", "-ww", "-z", MAN_PAGE], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and r.stderr == "", r.stderr

    tool = load_tool()
    commands = commands_and_options(tool)
    text = man_text()
    listed = section(text, "COMMANDS")
    for command, options in commands.items():
        assert re.search(r"^ {7}%s\b" % command, listed, re.M), command
        for option in options:
            assert option in text, (command, option)
        help_text = run_tool(command, "--help").stdout
        for option in options:
            assert option in help_text, (command, option)
    assert "--version" in section(text, "OPTIONS") and "--json" in section(text, "OPTIONS")

    statuses = {v for k, v in vars(tool).items() if k.startswith("EXIT_")}
    exit_section = section(text, "EXIT STATUS")
    for status in statuses:
        assert re.search(r"^ {7}%d\b" % status, exit_section, re.M), status
        assert re.search(r"\b%d (?:[a-z])" % status, tool.EPILOG), status
    # Every typed error the tool knows is named in the page with its status.
    for name in tool.TYPED_ERRORS:
        assert name in exit_section, name
    for variable in ("NO_COLOR", "DBUS_SESSION_BUS_ADDRESS"):
        assert variable in section(text, "ENVIRONMENT")
    assert "130" in section(text, "INTERRUPTION")


@pytest.mark.parametrize("args, status, form", [
    (["--json", "history", "dock"], 4, "pretty"),
    (["history", "dock", "--json"], 4, "pretty"),
    (["--json=pretty"], 4, "pretty"),  # no command: status
    (["--json=short", "status"], 4, "short"),
    (["diff", "dock", "--json=short"], 4, "short"),
    (["watch", "--json=short"], 4, "short"),
    ([], 4, None),
    (["--json=long", "status"], 2, None),
    (["status", "--json=long"], 2, None),
    (["no_such_command"], 2, None),
    (["switch", "dock", "maybe"], 2, None),
])
def test_json_forms_and_usage_without_a_bus(args, status, form):
    r = run_tool(*args)
    assert r.returncode == status, (args, r.stdout, r.stderr)
    if form is None:
        assert r.stdout == "", r.stdout
        return
    if form == "short":
        assert r.stdout.count("\n") == 1
    else:
        assert r.stdout.startswith("{\n  ")
    error = json.loads(r.stdout)
    assert error["status"] == 4 and "session bus" in error["error"]
    assert "DBUS_SESSION_BUS_ADDRESS" in error["hint"]
    assert "session bus" in r.stderr


MODULES = sorted(set(SWITCHES))


@pytest.mark.parametrize("words, offered", [
    ([""], "COMMANDS"),
    (["s"], ["status", "switch", "sync"]),
    (["--"], ["--help", "--json", "--json=pretty", "--json=short", "--version"]),
    # --json=MODE whole, and split at "=" (COMP_WORDBREAKS has it).
    (["--json="], ["--json=pretty", "--json=short"]),
    (["--json", "=", ""], ["pretty", "short"]),
    (["--json", "="], ["pretty", "short"]),
    (["--json", "=", "s"], ["short"]),
    (["--json", "=", "short", "h"], ["history"]),
    (["status", "--json=p"], ["--json=pretty"]),
    (["switch", ""], ["enabled"] + MODULES),
    (["switch", "d"], ["dock"]),
    (["switch", "dock", ""], ["off", "on"]),
    (["--json", "switch", "dock", "o"], ["off", "on"]),
    (["switch", "dock", "on", ""], []),
    (["history", ""], MODULES),
    (["history", "--limit", ""], []),
    (["history", "--limit", "5", "po"], ["power"]),
    (["history", "--limit=5", "po"], ["power"]),
    (["history", "--limit", "=", "5", "po"], ["power"]),
    (["diff", ""], MODULES),
    (["restore", "sc"], ["screen_edge", "screensaver"]),
    (["no_such_command", ""], []),
])
def test_completion_offers_commands_options_switches_and_modules(words, offered):
    tool = load_tool()
    if offered == "COMMANDS":
        offered = list(commands_and_options(tool))
    assert sorted(complete([TOOL] + words)) == sorted(offered)
    # The module list is the tool's.
    assert sorted(tool.MODULES) == MODULES


def test_completion_offers_each_commands_options():
    tool = load_tool()
    json_forms = {"--json", "--json=short", "--json=pretty"}
    for command, options in commands_and_options(tool).items():
        got = set(complete([TOOL, command, "--"]))
        assert got == (options | json_forms | {"--help"}), command


def test_completion_of_versions_is_silent_without_a_daemon():
    env = {"DBUS_SESSION_BUS_ADDRESS": NO_BUS}
    for words in (["restore", "dock", ""], ["diff", "dock", ""],
                  ["history", "dock", "--before", ""]):
        assert complete([TOOL] + words, env) == [], words
