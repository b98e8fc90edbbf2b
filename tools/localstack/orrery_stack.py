"""A self-contained local stack: private system and session buses, a real
keyring, the reference servers, the S3 store behind the signature check,
the helper, the session daemon and a login-client stand-in. Used by scripts/run-local and by the end-to-end tests.

Nothing here touches the machine's own buses: every process gets the private
bus addresses, a scratch HOME and, for the fixed system paths the programs
read, a scratch root (ORRERY_TEST_ROOT).
"""

import json
import os
import re
import urllib.parse
import urllib.request
import shutil
import signal
import subprocess
import tempfile
import time

def wait_until(pred, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(interval)
    return pred()


class Stack:
    S3_BUCKET = "orrery-sync"

    def __init__(self, source_dir, build_dir, workdir=None, settings_extra="", machine_id=None):
        self.source_dir = os.path.abspath(source_dir)
        self.build_dir = os.path.abspath(build_dir)
        self.own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="orrery-stack-")
        self.root = os.path.join(self.workdir, "root")
        self.home = os.path.join(self.workdir, "home")
        self.tmp = os.path.join(self.workdir, "tmp")
        self.runtime = os.path.join(self.workdir, "runtime")
        for d in (self.root, self.home, self.tmp, self.runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self._seed_root(machine_id)
        self.procs = {}
        self.session_address = None
        self.system_address = None
        self.devcloud_urls = None
        self.keyring_pid = None
        self.s3_endpoint = None
        self.s3_data = None
        self.storage = "minio"  # the object store the cloud server names for the demo account
        self.settings_dir = None
        self._write_settings(settings_extra)
        # With ORRERY_SCAN_DIR set (the end-to-end suite sets it), every
        # output and log of the programs under test is kept there when the
        # stack closes, with the secrets devcloud issued and the settings the
        # modules held, for the one secret scan after the whole suite.
        self.scan_dir = None
        if os.environ.get("ORRERY_SCAN_DIR"):
            os.makedirs(os.environ["ORRERY_SCAN_DIR"], exist_ok=True)
            self.scan_dir = tempfile.mkdtemp(prefix="stack-", dir=os.environ["ORRERY_SCAN_DIR"])
        self._spawned = {}

    def _seed_root(self, machine_id=None):
        """The scratch root sees this machine's hardware (read-only sources
        linked in) while everything the programs write stays in the stack.
        A machine_id makes the stack another machine."""
        os.makedirs(os.path.join(self.root, "etc"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "proc"), exist_ok=True)
        link = os.path.join(self.root, "sys")
        if not os.path.lexists(link):
            os.symlink("/sys", link)
        for name in ("cpuinfo", "meminfo"):
            link = os.path.join(self.root, "proc", name)
            if not os.path.lexists(link):
                os.symlink("/proc/" + name, link)
        for name in ("machine-id", "hostname", "orrery-version", "os-version"):
            src = os.path.join("/etc", name)
            if os.path.exists(src):
                shutil.copyfile(src, os.path.join(self.root, "etc", name))
        osv = os.path.join(self.root, "etc/os-version")
        if not os.path.exists(osv):
            with open(osv, "w") as f:
                f.write("[Version]\nEditionName=Local\nMajorVersion=6\nMinorVersion=0\n")
        mid = os.path.join(self.root, "etc/machine-id")
        if machine_id:
            with open(mid, "w") as f:
                f.write(machine_id + "\n")
        if not os.path.exists(mid):
            with open(mid, "w") as f:
                f.write(os.urandom(16).hex() + "\n")

    # -- paths -------------------------------------------------------------
    def binary(self, name):
        paths = {
            "daemon": "src/daemon/orrery-orreryid-daemon",
            "helper": "src/helper/orrery-sync-helper",
            "devcloud": "tools/devcloud/devcloud",
        }
        return os.path.join(self.build_dir, paths[name])

    def log_path(self, name):
        return os.path.join(self.workdir, name + ".out")

    def daemon_log(self):
        return os.path.join(self.root, "var/log/orrery-orreryid-daemon",
                            "daemon-orrery-orreryid-daemon_6.0.log")

    def helper_log(self):
        return os.path.join(self.root, "var/log/orrery-orreryid-daemon",
                            "helper-orrery-sync-helper_6.0.log")

    def _write_settings(self, extra, server=None):
        src = os.path.join(self.source_dir, "data/settings.ini")
        with open(src) as f:
            text = f.read()
        lines = []
        for line in text.splitlines():
            if server and line.strip().lower().startswith("server"):
                line = "Server = " + server
            if line.strip().lower().startswith("cachedir"):
                line = "CacheDir = " + os.path.join(self.workdir, "cache")
            if line.strip().lower().startswith("loglevel"):
                line = "LogLevel = debug"
            lines.append(line)
        d = os.path.join(self.root, "usr/share/orrery-orreryid-daemon/settings")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "settings.ini"), "w") as f:
            f.write("\n".join(lines) + "\n" + extra)

    def env(self, **extra):
        e = dict(os.environ)
        for k in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"):
            e.pop(k, None)
        e.update({
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "ORRERY_TEST_ROOT": self.root,
            "USER": e.get("USER", "root") or "root",
            "ASAN_OPTIONS": e.get("ASAN_OPTIONS", "detect_leaks=0"),
        })
        if self.session_address:
            e["DBUS_SESSION_BUS_ADDRESS"] = self.session_address
        if self.system_address:
            e["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_address
        e.update({k: str(v) for k, v in extra.items()})
        return e

    # Outputs of test tools rather than of the programs under test: devcloud
    # and the stand-ins know the secrets by their job.
    TOOL_OUTPUTS = ("devcloud", "s3rver", "s3check", "standin", "login-client")

    def _keep_for_scan(self, name):
        if not self.scan_dir or name in self.TOOL_OUTPUTS or not os.path.exists(self.log_path(name)):
            return
        n = self._spawned.get(name, 0)
        shutil.copyfile(self.log_path(name), os.path.join(self.scan_dir, "%s.%d.out" % (name, n)))

    def _spawn(self, name, argv, env=None, **kw):
        self._keep_for_scan(name)  # a restarted program must not hide what the first one wrote
        self._spawned[name] = self._spawned.get(name, 0) + 1
        out = open(self.log_path(name), "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=env or self.env(), start_new_session=True, **kw)
        out.close()
        self.procs[name] = p
        return p

    def output(self, name):
        try:
            with open(self.log_path(name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    # -- buses -------------------------------------------------------------
    def start_buses(self):
        # The shared private-bus configurations; the system bus with root's
        # stand-ins and the helper's policy.
        support = os.path.join(self.source_dir, "tests/support")
        system_extra = "<include>%s</include>\n  <include>%s</include>" % (
            os.path.join(support, "test_peers.conf"),
            os.path.join(self.source_dir, "data/com.orrery.sync.Helper.conf"))
        for kind, extra in (("session", ""), ("system", system_extra)):
            socket = os.path.join(self.workdir, kind + "_bus")
            path = os.path.join(self.workdir, kind + ".conf")
            with open(os.path.join(support, kind + "_bus.conf")) as f:
                conf = f.read()
            with open(path, "w") as f:
                f.write(conf.replace("{socket}", socket).replace("{extra}", extra))
            self._spawn(kind + "-bus", ["dbus-daemon", "--config-file=" + path, "--nofork",
                                        "--nopidfile"])
            if not wait_until(lambda: os.path.exists(socket)):
                raise RuntimeError("%s bus did not start: %s" % (kind, self.output(kind + "-bus")))
            if kind == "session":
                self.session_address = "unix:path=" + socket
            else:
                self.system_address = "unix:path=" + socket

    # -- keyring -----------------------------------------------------------
    def start_keyring(self, password="orrery"):
        env = self.env()
        out = subprocess.run(["gnome-keyring-daemon", "--daemonize", "--unlock", "--components=secrets"],
                             input=password.encode(), env=env, capture_output=True, timeout=30)
        if not self.wait_name("session", "org.freedesktop.secrets"):
            raise RuntimeError("keyring did not start: %s" % out.stderr.decode())
        self.keyring_pid = self._find_keyring()

    def _find_keyring(self):
        """The daemonized keyring of this stack: the one whose environment
        names this stack's runtime directory."""
        want = ("XDG_RUNTIME_DIR=" + self.runtime).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if not f.read().startswith("gnome-keyring"):
                        continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if want in f.read().split(b"\0"):
                        return int(pid)
            except OSError:
                continue
        return None

    # -- names -------------------------------------------------------------
    def busctl(self, bus, *args, check=True, timeout=30):
        address = self.session_address if bus == "session" else self.system_address
        r = subprocess.run(["busctl", "--address=" + address] + list(args), capture_output=True,
                           text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError("busctl %s: %s" % (" ".join(args), r.stderr.strip()))
        return r

    def has_name(self, bus, name):
        r = self.busctl(bus, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameHasOwner", "s", name, check=False)
        return r.returncode == 0 and r.stdout.strip() == "b true"

    def wait_name(self, bus, name, timeout=20.0):
        return wait_until(lambda: self.has_name(bus, name), timeout, 0.05)

    # -- programs ----------------------------------------------------------
    def start_devcloud(self, args=None):
        if args is None:
            args = ["--seed", os.path.join(self.source_dir, "tools/devcloud/demo-seed.json")]
        # Sessions and tokens survive a restart (restart_devcloud), as a
        # real server keeps them.
        args = list(args)
        if "--state" not in args:
            args += ["--state", os.path.join(self.workdir, "devcloud-state.json")]
        self._devcloud_args = args
        env = None
        if self.scan_dir:
            env = self.env(DEVCLOUD_SECRETS_LOG=os.path.join(self.scan_dir, "secrets.devcloud"))
        p = self._spawn("devcloud", [self.binary("devcloud")] + args, env=env)
        if not wait_until(lambda: self.output("devcloud").strip() != "" or p.poll() is not None, 20):
            raise RuntimeError("devcloud did not start")
        for line in self.output("devcloud").splitlines():
            line = line.strip()
            if line.startswith("{"):
                self.devcloud_urls = json.loads(line)
                break
        if not self.devcloud_urls:
            raise RuntimeError("devcloud printed no base URLs: " + self.output("devcloud"))
        return self._point_at_servers()

    def restart_devcloud(self):
        """Starts devcloud again (after a test killed it) on the same port,
        with the sessions and tokens it had issued."""
        port = self.devcloud_urls["port"]
        self.devcloud_urls = None
        args = list(self._devcloud_args)
        if "--port" not in args:
            args += ["--port", str(port)]
        deadline = time.time() + 20
        while True:
            try:
                return self.start_devcloud(args)
            except RuntimeError:
                # The port may still be held for a moment by the killed one.
                if time.time() > deadline:
                    raise
                time.sleep(0.2)

    def use_servers(self, other):
        """Another machine of the same world: this stack's programs talk to
        the devcloud and S3 store that `other` started."""
        self.devcloud_urls = other.devcloud_urls
        self.s3_endpoint = other.s3_endpoint
        self.s3_data = other.s3_data
        self.storage = other.storage
        return self._point_at_servers()

    def _point_at_servers(self):
        urls = self.devcloud_urls
        self._write_settings("", server=urls.get("cloud") or urls.get("terncloud"))
        env_lines = []
        for key, var in (("account", "ORRERYID_OAUTH_URI"), ("sync", "ORRERY_SYNC_SERVER_API"),
                         ("openapi", "OPENAPI_NIMO_API"), ("upyun", "ORRERY_UPYUN_ENDPOINT"),
                         ("ucloud", "ORRERY_UCLOUD_ENDPOINT")):
            if urls.get(key):
                env_lines.append("%s=%s" % (var, urls[key]))
        os.makedirs(os.path.join(self.root, "etc"), exist_ok=True)
        with open(os.path.join(self.root, "etc/environment"), "w") as f:
            f.write("\n".join(env_lines) + "\n")
        return urls

    def start_s3(self):
        """The S3 store of the settings synchronisation: s3rver with a fresh
        data directory behind the strict signature check, which looks up the
        credentials devcloud issues; devcloud then hands out its endpoint
        (host:port, so plain HTTP). Needs devcloud running."""
        s3rver = os.path.join(self.source_dir, "tools/s3/node_modules/s3rver/bin/s3rver.js")
        if not os.path.exists(s3rver):
            raise RuntimeError("s3rver is missing: run scripts/setup")
        data = os.path.join(self.workdir, "s3-data")
        shutil.rmtree(data, ignore_errors=True)
        # s3rver makes its listing continuation tokens with DES, which
        # Node's OpenSSL 3 only offers through the legacy provider.
        server = self._spawn("s3rver", ["node", "--openssl-legacy-provider", s3rver, "-d", data, "-a", "127.0.0.1", "-p", "0",
                                        "--configure-bucket", self.S3_BUCKET,
                                        "--no-vhost-buckets", "-s"])
        listening = re.compile(r"listening on 127\.0\.0\.1:(\d+)")
        if not wait_until(lambda: listening.search(self.output("s3rver")) or server.poll() is not None, 20) \
                or not listening.search(self.output("s3rver")):
            raise RuntimeError("s3rver did not start: " + self.output("s3rver"))
        upstream = "http://127.0.0.1:" + listening.search(self.output("s3rver")).group(1)
        self._s3rver_argv = [a if a != "0" else listening.search(self.output("s3rver")).group(1)
                             for a in server.args]
        origin = "http://127.0.0.1:%d" % self.devcloud_urls["port"]
        check = self._spawn("s3check", ["/usr/bin/python3",
                                        os.path.join(self.source_dir, "tools/s3check/s3check.py"),
                                        "--upstream", upstream, "--credentials", origin])
        port = re.compile(r'\{"port": (\d+)\}')
        if not wait_until(lambda: port.search(self.output("s3check")) or check.poll() is not None, 20) \
                or not port.search(self.output("s3check")):
            raise RuntimeError("signature check did not start: " + self.output("s3check"))
        self.s3_endpoint = "127.0.0.1:" + port.search(self.output("s3check")).group(1)
        self.s3_data = data
        body = json.dumps({"endpoint": self.s3_endpoint, "bucket": self.S3_BUCKET,
                           "region": "us-east-1"}).encode()
        urllib.request.urlopen(urllib.request.Request(origin + "/_devcloud/s3", data=body,
                                                      method="POST"), timeout=10).read()
        return {"s3rver": upstream, "check": self.s3_endpoint, "data": data}

    def use_storage(self, service, account="demo"):
        """The object store the cloud server names for the seeded account:
        "minio" (the S3 store), or devcloud's UpYun or UCloud stand-in, which
        the daemons reach through ORRERY_UPYUN_ENDPOINT /
        ORRERY_UCLOUD_ENDPOINT. Needs devcloud running."""
        with open(os.path.join(self.source_dir, "tools/devcloud/demo-seed.json")) as f:
            seed = json.load(f)
        accounts = [dict(a, storage=service) for a in seed["accounts"] if a["username"] == account]
        origin = "http://127.0.0.1:%d" % self.devcloud_urls["port"]
        urllib.request.urlopen(urllib.request.Request(
            origin + "/_devcloud/seed", data=json.dumps({"accounts": accounts}).encode(),
            method="POST"), timeout=10).read()
        self.storage = service

    def _stand_in(self, what, **params):
        origin = "http://127.0.0.1:%d" % self.devcloud_urls["port"]
        query = urllib.parse.urlencode(dict(params, store=self.storage))
        with urllib.request.urlopen(origin + "/_devcloud/" + what + "?" + query, timeout=10) as r:
            return r.read()

    def restart_s3rver(self):
        """Starts the S3 server again (after a test stopped it) on the same
        port and data, behind the same signature check."""
        p = self._spawn("s3rver", self._s3rver_argv)
        listening = re.compile(r"listening on 127\.0\.0\.1:(\d+)")
        if not wait_until(lambda: listening.search(self.output("s3rver")) or p.poll() is not None, 20) \
                or not listening.search(self.output("s3rver")):
            raise RuntimeError("s3rver did not start again: " + self.output("s3rver"))

    def s3_objects(self, prefix=""):
        """Names of the objects stored in the account's object store (the
        S3 store, or the stand-in use_storage chose), sorted."""
        if self.storage != "minio":
            return sorted(json.loads(self._stand_in("objects", prefix=prefix)))
        root = os.path.join(self.s3_data, self.S3_BUCKET)
        out = []
        for d, _, files in os.walk(root):
            for name in files:
                if name.endswith("._S3rver_object"):
                    key = os.path.relpath(os.path.join(d, name), root)[:-len("._S3rver_object")]
                    if key.startswith(prefix):
                        out.append(key)
        return sorted(out)

    def s3_object(self, key):
        if self.storage != "minio":
            return self._stand_in("object", name=key)
        with open(os.path.join(self.s3_data, self.S3_BUCKET, key + "._S3rver_object"), "rb") as f:
            return f.read()

    def start_settings_standin(self, modules, seed=True):
        """The settings daemons' stand-in with one JSON file per module in
        settings_dir (seeded from tools/settings-standin/seed when asked)."""
        self.settings_dir = os.path.join(self.workdir, "settings")
        os.makedirs(self.settings_dir, exist_ok=True)
        if seed:
            src = os.path.join(self.source_dir, "tools/settings-standin/seed")
            for m in modules:
                if os.path.exists(os.path.join(src, m + ".json")):
                    shutil.copyfile(os.path.join(src, m + ".json"),
                                    os.path.join(self.settings_dir, m + ".json"))
        self._spawn("standin", ["/usr/bin/python3",
                                os.path.join(self.source_dir, "tools/settings-standin/settings_standin.py"),
                                "--dir", self.settings_dir, "--modules", ",".join(modules)])
        if not wait_until(lambda: "ready" in self.output("standin"), 20):
            raise RuntimeError("settings stand-in did not start: " + self.output("standin"))

    def settings(self, module):
        with open(os.path.join(self.settings_dir, module + ".json")) as f:
            return json.load(f)

    def edit_settings(self, module, doc):
        tmp = os.path.join(self.settings_dir, "." + module + ".tmp")
        with open(tmp, "w") as f:
            json.dump(doc, f)
        os.rename(tmp, os.path.join(self.settings_dir, module + ".json"))

    def set_log(self):
        try:
            with open(os.path.join(self.settings_dir, "set-log.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def start_login_client(self, account="demo"):
        """The login-client stand-in tool: signs the seeded account in
        whenever the cloud service asks."""
        origin = "http://127.0.0.1:%d" % self.devcloud_urls["port"]
        self._spawn("login-client", ["/usr/bin/python3",
                                     os.path.join(self.source_dir, "tools/login-client/login_client.py"),
                                     "--devcloud", origin, "--account", account])
        if not self.wait_name("session", "com.orrery.orreryid.Client"):
            raise RuntimeError("login client did not start: " + self.output("login-client"))

    def start_mock_login_client(self, code="demo-login-code", approve=True):
        """The desktop's login client, played by a dbusmock object that
        records Register and Authorize and, when approving, answers
        Authorize by calling back OnAuthorized with a code the reference
        account server accepts (or OnCancel)."""
        import dbus
        self._spawn("login-client", ["/usr/bin/python3", "-m", "dbusmock", "--session",
                                     "com.orrery.orreryid.Client", "/com/orrery/orreryid/Client",
                                     "com.orrery.orreryid.Client"])
        if not self.wait_name("session", "com.orrery.orreryid.Client"):
            raise RuntimeError("login client did not start: " + self.output("login-client"))
        if approve:
            callback = ("o.OnAuthorized(%r, state, dbus_interface='com.orrery.terncloud.Daemon', "
                        "reply_handler=lambda *a: None, error_handler=lambda *a: None)" % code)
        else:
            callback = ("o.OnCancel(dbus_interface='com.orrery.terncloud.Daemon', "
                        "reply_handler=lambda *a: None, error_handler=lambda *a: None)")
        authorize = "\n".join([
            "import dbus",
            "from gi.repository import GLib",
            # The callback must come from the connection that owns the name.
            "def _answer(state=args[3], conn=self.connection):",
            "    o = conn.get_object('com.orrery.terncloud.Daemon', '/com/orrery/terncloud/Daemon')",
            "    " + callback,
            "    return False",
            "GLib.timeout_add(20, _answer)",
        ])
        mock = self.session_conn().get_object("com.orrery.orreryid.Client", "/com/orrery/orreryid/Client")
        mock.AddMethod("com.orrery.orreryid.Client", "Register", "ssss", "", "",
                       dbus_interface="org.freedesktop.DBus.Mock")
        mock.AddMethod("com.orrery.orreryid.Client", "Authorize", "sasss", "", authorize,
                       dbus_interface="org.freedesktop.DBus.Mock")
        return mock

    def session_conn(self):
        import dbus
        if getattr(self, "_session_conn", None) is None:
            self._session_conn = dbus.bus.BusConnection(self.session_address)
        return self._session_conn

    def system_conn(self):
        import dbus
        if getattr(self, "_system_conn", None) is None:
            self._system_conn = dbus.bus.BusConnection(self.system_address)
        return self._system_conn

    def start_helper(self, extra_env=None):
        p = self._spawn("helper", [self.binary("helper")], env=self.env(**(extra_env or {})))
        if not self.wait_name("system", "com.orrery.sync.Helper"):
            raise RuntimeError("helper did not start: " + self.output("helper"))
        return p

    def start_daemon(self, args=(), extra_env=None, wait=True):
        p = self._spawn("daemon", [self.binary("daemon")] + list(args), env=self.env(**(extra_env or {})))
        if wait and not self.wait_name("session", "com.orrery.orreryid"):
            raise RuntimeError("daemon did not start: " + self.output("daemon"))
        return p

    def stop(self, name, sig=signal.SIGTERM, timeout=10):
        p = self.procs.pop(name, None)
        if not p or p.poll() is not None:
            return p.returncode if p else None
        try:
            os.killpg(p.pid, sig)
        except ProcessLookupError:
            pass
        try:
            return p.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            return p.wait(timeout)

    def _collect_for_scan(self):
        if not self.scan_dir:
            return
        for name in self._spawned:
            self._keep_for_scan(name)
        logs = os.path.join(self.root, "var/log")
        if os.path.isdir(logs):
            shutil.copytree(logs, os.path.join(self.scan_dir, "var-log"), dirs_exist_ok=True)
        if self.settings_dir and os.path.isdir(self.settings_dir):
            values = set()

            def walk(v):
                if isinstance(v, dict):
                    for x in v.values():
                        walk(x)
                elif isinstance(v, list):
                    for x in v:
                        walk(x)
                elif isinstance(v, str):
                    values.add(v)

            for f in os.listdir(self.settings_dir):
                if f.endswith(".json"):
                    try:
                        with open(os.path.join(self.settings_dir, f)) as fh:
                            walk(json.load(fh))
                    except (OSError, ValueError):
                        pass
            with open(os.path.join(self.scan_dir, "secrets.module-data"), "w") as fh:
                fh.write("".join(v.replace("\n", " ") + "\n" for v in sorted(values)))

    def close(self):
        for attr in ("_session_conn", "_system_conn"):
            conn = getattr(self, attr, None)
            if conn is not None:
                conn.close()
                setattr(self, attr, None)
        for name in list(self.procs):
            if name.endswith("-bus"):
                continue
            self.stop(name)
        if self.keyring_pid:
            try:
                os.kill(self.keyring_pid, signal.SIGCONT)
                os.kill(self.keyring_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for name in list(self.procs):
            self.stop(name)
        self._collect_for_scan()
        if self.own_workdir and not os.environ.get("ORRERY_KEEP_STACK"):
            # The helper protects its developer-mode files as immutable.
            subprocess.run(["chattr", "-R", "-i", self.workdir], capture_output=True)
            shutil.rmtree(self.workdir, ignore_errors=True)
