"""Shared helpers for the end-to-end suite: a private agent (and nginx) per
test, all files in a temporary directory, HTTP and raw-socket clients.

Every process a test starts is put in its own process group and killed when
the test ends, whatever happened."""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
ACCESS_FIXTURE = os.path.join(FIXTURES, "real-access.jsonl")
AUDIT_FIXTURE = os.path.join(FIXTURES, "real-audit.jsonl")
BASE = "/quorvantil"

AGENT_BINARY = None  # set by the runner


class TestFailure(AssertionError):
    pass


def check(cond, msg):
    if not cond:
        raise TestFailure(msg)


def eq(got, want, what):
    if got != want:
        raise TestFailure(f"{what}: got {got!r}, want {want!r}")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fixture_lines(path):
    with open(path, "rb") as f:
        return [line for line in f.read().split(b"\n") if line.strip()]


def wait_until(fn, timeout, what, interval=0.1):
    """Polls fn() until it returns a truthy value; fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = fn()
            if last:
                return last
        except (OSError, http.client.HTTPException, ValueError) as e:
            last = e
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout}s waiting for {what} (last: {last!r})")
        time.sleep(interval)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> value
        self.body = body

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Response({self.status}, {self.body[:200]!r})"


def request(port, method, path, body=None, headers=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    finally:
        conn.close()


def raw_exchange(port, data, timeout=10, read_all=True):
    """Sends raw bytes and returns what the server answered until it closed
    the connection (or `timeout` passed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
            if not read_all:
                break
        return out
    finally:
        s.close()


def kill_group(proc, sig=signal.SIGKILL):
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass


def end_group(proc, sig, grace):
    """Sends `sig` to a running process's group and waits up to `grace`
    seconds, then kills the group and reaps the process."""
    if proc.poll() is None:
        kill_group(proc, sig)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    kill_group(proc, signal.SIGKILL)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass


class Agent:
    """One agent process with its own settings file and directories."""

    def __init__(self, env, name="agent", base_path=None, nginx_binary=None, status_url=None,
                 replay_on_start=False, access_log=None, audit_log=None, extra_yaml="",
                 poll_seconds=1, port=None):
        self.env = env
        self.dir = os.path.join(env.tmp, name)
        os.makedirs(os.path.join(self.dir, "logs"), exist_ok=True)
        self.port = port or free_port()
        self.access_log = access_log or os.path.join(self.dir, "logs", "access.jsonl")
        self.audit_log = audit_log or os.path.join(self.dir, "logs", "audit.jsonl")
        self.config = os.path.join(self.dir, "agent.yaml")
        self.stdout_path = os.path.join(self.dir, "stdout.txt")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self.proc = None
        d = self.dir
        lines = [
            "server:",
            f"  listenAddress: 127.0.0.1:{self.port}",
        ]
        if base_path is not None:
            lines.append(f"  publicBasePath: {base_path}")
        lines += [
            "nginx:",
            f"  binary: {nginx_binary or os.path.join(d, 'no-such-nginx')}",
            f"  config: {d}/nginx/nginx.conf",
            f"  statusUrl: {status_url or f'http://127.0.0.1:{env.unused_port()}/nginx_status'}",
            f"  healthUrl: http://127.0.0.1:{env.unused_port()}/healthz",
            f"  generatedDir: {d}/generated",
            f"  sitesDir: {d}/sites.d",
            f"  upstreamsDir: {d}/upstreams.d",
            f"  policiesDir: {d}/policies.d",
            f"  templatesDir: {d}/templates",
            "prometheus:",
            f"  exporterBinary: {d}/no-such-exporter",
            f"  exporterArgsFile: {d}/exporter.args",
            "telemetry:",
            f"  accessLogPath: {self.access_log}",
            "  accessLogSchema: palvex.quorvantil.access.v2",
            f"  errorLogPath: {d}/logs/error.log",
            f"  stateDir: {d}/state",
            "waf:",
            f"  auditLogPath: {self.audit_log}",
            "storage:",
            f"  databasePath: {d}/db/quorvantil.db",
            f"  snapshotsDir: {d}/snapshots",
            "agent:",
            "  maxEvents: 1000",
            f"  pollIntervalSeconds: {poll_seconds}",
            f"  replayLogsOnStart: {'true' if replay_on_start else 'false'}",
            "  healthChecksEnabled: false",
            "  healthCheckIntervalSeconds: 10",
            "  healthCheckTimeoutSeconds: 2",
            "geoip:",
            "  enabled: true",
            f"  database: {FIXTURES}/geo/test-city.mmdb",
            f"  asnDatabase: {FIXTURES}/geo/test-asn.mmdb",
            "  lookupBinary: /usr/bin/mmdblookup",
            "  cacheSize: 4096",
        ]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n" + extra_yaml)
        env.agents.append(self)

    # -- process control -------------------------------------------------
    def start(self, *extra_args, wait=True, exporter=False):
        args = [AGENT_BINARY, "run", "--config", self.config]
        if not exporter:
            args.append("--no-exporter")
        args += list(extra_args)
        self.stdout_f = open(self.stdout_path, "ab")
        self.stderr_f = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(args, stdout=self.stdout_f, stderr=self.stderr_f,
                                     stdin=subprocess.DEVNULL, start_new_session=True, cwd=self.dir)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=30):
        def up():
            if self.proc.poll() is not None:
                raise TestFailure(f"agent exited with {self.proc.returncode} during start: {self.stderr()!r}")
            return request(self.port, "GET", "/healthz", timeout=2).status == 200
        wait_until(up, timeout, "the agent's /healthz")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"agent still running {timeout}s later")

    def stop(self):
        if self.proc is None:
            return
        end_group(self.proc, signal.SIGTERM, 8)
        for f in (getattr(self, "stdout_f", None), getattr(self, "stderr_f", None)):
            if f:
                f.close()

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    # -- HTTP ------------------------------------------------------------
    def get(self, path, **kw):
        return request(self.port, "GET", path, **kw)

    def post(self, path, body=None, **kw):
        return request(self.port, "POST", path, body=body, **kw)

    def api(self, path, base=BASE):
        r = self.get(base + "/api/v1" + path)
        eq(r.status, 200, f"status of GET {path}")
        return r.json()

    def status(self):
        return self.api("/status")

    def append(self, log, data):
        with open(log, "ab") as f:
            f.write(data)

    def wait_counts(self, access, audit, timeout=15):
        """Waits until the tailers have recorded exactly these event counts."""
        def caught_up():
            logs = self.status()["logs"]
            return logs["access"]["events"] == access and logs["modsecurity_audit"]["events"] == audit
        return wait_until(caught_up, timeout, f"{access} access and {audit} audit events")


class Nginx:
    """A private Debian nginx with its own prefix, serving stub_status (and a
    fixed answer) on a free loopback port. With `access_log`, every request
    is logged there in the kit's JSON format (deploy/nginx)."""

    def __init__(self, env, name="nginx", extra_server="", access_log=None):
        self.env = env
        self.dir = os.path.join(env.tmp, name)
        os.makedirs(os.path.join(self.dir, "logs"), exist_ok=True)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "nginx.conf")
        logging = "access_log off;"
        if access_log:
            with open(os.path.join(REPO, "deploy", "nginx", "quorvantil-log-format.conf")) as f:
                kit = [l for l in f.read().splitlines() if not l.startswith("access_log ")]
            logging = "\n".join(kit) + f"\naccess_log {access_log} quorvantil_json;"
        # Workers reopen the logs on SIGUSR1 themselves: as root they must be
        # able to reach the test's private directory.
        workers = "user root;" if access_log and os.geteuid() == 0 else ""
        with open(self.conf, "w") as f:
            f.write(f"""
{workers}
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/logs/error.log warn;
daemon off;
events {{ worker_connections 1024; }}
http {{
  {logging}
  client_body_temp_path {self.dir}/client_body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    location = /nginx_status {{ stub_status; }}
    location = /healthz {{ return 200 "ok\\n"; }}
    {extra_server}
  }}
}}
""")
        self.proc = None
        env.nginxes.append(self)

    def start(self):
        self.err_f = open(os.path.join(self.dir, "stderr.txt"), "ab")
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-p", self.dir, "-c", self.conf],
                                     stdout=self.err_f, stderr=self.err_f, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        wait_until(lambda: request(self.port, "GET", "/nginx_status", timeout=2).status == 200,
                   15, "private nginx")
        return self

    def status_url(self):
        return f"http://127.0.0.1:{self.port}/nginx_status"

    def reopen_logs(self):
        """What logrotate's postrotate does: the master reopens its logs."""
        self.proc.send_signal(signal.SIGUSR1)

    def stop(self):
        if self.proc is None:
            return
        end_group(self.proc, signal.SIGQUIT, 5)
        self.err_f.close()


class Env:
    """Per-test resources; closed by the runner whatever the outcome."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qv-e2e-")
        self.tmp = self._tmp.name
        self.agents = []
        self.nginxes = []
        self._held = []  # sockets kept bound so "unused" ports stay unused

    def unused_port(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        self._held.append(s)
        return s.getsockname()[1]

    def agent(self, **kw):
        return Agent(self, **kw)

    def nginx(self, **kw):
        return Nginx(self, **kw)

    def logs(self):
        out = []
        for a in self.agents:
            out.append(f"--- {a.dir} stderr:\n{a.stderr()[-3000:]}")
        return "\n".join(out)

    def close(self):
        for a in self.agents:
            try:
                a.stop()
            except Exception:
                pass
        for n in self.nginxes:
            try:
                n.stop()
            except Exception:
                pass
        for s in self._held:
            s.close()
        self._tmp.cleanup()


def run_cli(*args, timeout=60):
    """Runs a sub-command; returns (exit status, stdout, stderr)."""
    p = subprocess.run([AGENT_BINARY] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=timeout, start_new_session=True)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
