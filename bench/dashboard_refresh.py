#!/usr/bin/env python3
"""What the dashboard costs the agent, measured in one run.

Starts the agent on generated logs (replayed at start), then times, on one
keep-alive connection, each JSON document the dashboard fetches and the
page's own files (first load and ETag revalidation). The figure that matters
is what one automatic refresh of the page costs the agent, against one
/status answer. A refresh fetches /status and the timeline's newest points
(timeline?since=), and every SLOW_EVERY-th refresh the other documents of
the sections on screen, as dashboard.js does (its lists and constants are
read from it). Three screens are measured: the traffic section (the top of
the page), the WAF section, and every section at once (the worst case).

Per document: the median wall time over the rounds and the bytes sent. Per
screen: the bytes and the agent's own CPU time (from /proc) of REFRESHES
refreshes, against as many /status answers alone.

Usage: bench/dashboard_refresh.py [BUILD_DIR] [--access N] [--audit M] [--rounds R] [--hostile]
Only 127.0.0.1 is used; everything lives in a temporary directory removed at
the end, with the agent stopped.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASE = "/quorvantil"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def dashboard_documents():
    """FAST, SLOW, SHOWN_IN and SLOW_EVERY, read from the page's script."""
    js = open(os.path.join(REPO, "src", "api", "ui", "dashboard.js")).read()
    consts = {k: v for k, v in re.findall(r"const ([A-Z_]+) = (\d+);", js)}

    def strings(name):
        m = re.search(r"const " + name + r" = \[(.*?)\];", js, re.S)
        items = re.findall(r'"([^"]+)"(?: \+ ([A-Z_]+))?', m.group(1))
        return [text + (consts[var] if var else "") for text, var in items]

    shown = json.loads(re.search(r"const SHOWN_IN = (\[.*?\]);", js, re.S).group(1))
    return strings("FAST"), strings("SLOW"), shown, int(consts["SLOW_EVERY"])


def cpu_seconds(pid):
    """User and system CPU time of a process and its threads, in seconds."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_get(conn, path, headers=None):
    t0 = time.perf_counter()
    conn.request("GET", path, headers=headers or {})
    r = conn.getresponse()
    body = r.read()
    return time.perf_counter() - t0, r.status, len(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--access", type=int, default=300000)
    ap.add_argument("--audit", type=int, default=30000)
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--refreshes", type=int, default=600)
    ap.add_argument("--hostile", action="store_true", help="a new host name on every line")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    agent = os.path.join(build, "quorvantil-agent")
    gen = os.path.join(build, "bench", "bench_gen_logs")
    if not os.path.exists(gen):
        gen = os.path.join(build, "bench_gen_logs")
    for tool in (agent, gen):
        if not os.access(tool, os.X_OK):
            sys.exit(f"missing {tool} (build with -DQV_BENCH=ON)")

    fast, slow, shown_in, every = dashboard_documents()
    tmp = tempfile.mkdtemp(prefix="qv-dash-bench.")
    proc = None
    try:
        logs = os.path.join(tmp, "logs")
        os.makedirs(logs)
        cmd = [gen, "--access", str(args.access), "--audit", str(args.audit), "--out", logs]
        if args.hostile:
            cmd.append("--hostile")
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        port, dead = free_port(), free_port()
        cfg = os.path.join(tmp, "agent.yaml")
        with open(cfg, "w") as f:
            f.write(f"""server:
  listenAddress: 127.0.0.1:{port}
nginx:
  binary: {tmp}/no-nginx
  statusUrl: http://127.0.0.1:{dead}/nginx_status
  healthUrl: http://127.0.0.1:{dead}/healthz
  generatedDir: {tmp}/generated
  sitesDir: {tmp}/sites.d
  upstreamsDir: {tmp}/upstreams.d
  policiesDir: {tmp}/policies.d
  templatesDir: {tmp}/templates
telemetry:
  accessLogPath: {logs}/access.jsonl
  stateDir: {tmp}/state
waf:
  auditLogPath: {logs}/audit.jsonl
storage:
  databasePath: {tmp}/db/quorvantil.db
  snapshotsDir: {tmp}/snapshots
agent:
  pollIntervalSeconds: 5
  healthChecksEnabled: false
geoip:
  enabled: false
""")
        proc = subprocess.Popen([agent, "run", "--config", cfg, "--no-exporter", "--replay-logs"],
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "agent.err"), "wb"),
                                start_new_session=True)
        deadline = time.monotonic() + 900
        want = args.access
        while True:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                c.request("GET", BASE + "/api/v1/status")
                st = json.loads(c.getresponse().read())
                c.close()
                if st["logs"]["access"]["events"] + st["logs"]["access"]["parse_errors"] >= want:
                    break
            except (OSError, ValueError, KeyError):
                pass
            if time.monotonic() > deadline:
                sys.exit("the agent did not finish its replay")
            time.sleep(0.5)

        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("GET", BASE + "/api/v1/timeline")
        newest = json.loads(conn.getresponse().read())["points"][-1]["start"]
        delta = "timeline?since=" + newest
        results = {}
        for name in [delta] + fast + slow:
            times, size = [], 0
            for _ in range(args.rounds):
                t, status, size = timed_get(conn, BASE + "/api/v1/" + name)
                if status != 200:
                    sys.exit(f"{name}: HTTP {status}")
                times.append(t)
            results[name] = (statistics.median(times), size)

        # The agent's CPU: the page's refreshes on each screen, then /status alone as often.
        def cpu_of(paths):
            before = cpu_seconds(proc.pid)
            for path in paths:
                _, status, _ = timed_get(conn, BASE + "/api/v1/" + path)
                if status != 200:
                    sys.exit(f"{path}: HTTP {status}")
            return cpu_seconds(proc.pid) - before

        screens = {"traffic": {"traffic"}, "waf": {"waf"},
                   "every section": {"traffic", "upstreams", "waf", "health", "control"}}
        cpu = {}
        for screen, sections in screens.items():
            docs = [d for d, secs in zip(slow, shown_in) if sections & set(secs)]
            pattern = []
            for turn in range(args.refreshes):
                pattern += ["status", delta] + (docs if turn % every == 0 else [])
            per_bytes = results["status"][1] + results[delta][1] + sum(results[d][1] for d in docs) / every
            cpu[screen] = (cpu_of(pattern), per_bytes, len(docs))
        cpu_status = cpu_of(["status"] * args.refreshes)
        cpu_small = cpu_of(["config/snapshots"] * args.refreshes)  # what any request costs

        page = {}
        for name in ("", "dashboard.css", "dashboard.js"):
            _, status, size = timed_get(conn, BASE + "/ui/" + name)
            conn.request("GET", BASE + "/ui/" + name)
            r = conn.getresponse()
            r.read()
            etag = r.getheader("ETag")
            _, again, again_size = timed_get(conn, BASE + "/ui/" + name, {"If-None-Match": etag})
            page[name or "index.html"] = (status, size, again, again_size)

        print(f"agent fed {args.access} access and {args.audit} audit lines{' (hostile)' if args.hostile else ''}; "
              f"medians of {args.rounds} requests on one keep-alive connection")
        print(f"{'document':44} {'ms':>8} {'bytes':>10}")
        for name in [delta] + fast + slow:
            t, size = results[name]
            print(f"{name[:44]:44} {t * 1000:8.2f} {size:10d}")
        status_cpu = cpu_status / args.refreshes
        print(f"/status alone: {results['status'][1] / 1024:.1f} KiB, agent CPU {status_cpu * 1000:.2f} ms; "
              f"the smallest document's request: {cpu_small / args.refreshes * 1000:.2f} ms")
        print(f"{'on screen':16} {'KiB/refresh':>12} {'vs /status':>10} {'CPU ms/refresh':>15} {'vs /status':>10}")
        for screen, (c, per_bytes, n) in cpu.items():
            per_cpu = c / args.refreshes
            print(f"{screen:16} {per_bytes / 1024:12.1f} {per_bytes / results['status'][1]:10.3f} "
                  f"{per_cpu * 1000:15.2f} {per_cpu / status_cpu:10.3f}")
        total = sum(v[1] for v in page.values())
        print("page files: " + ", ".join(f"{k} {v[1]} B ({v[0]}, revalidated: {v[2]}, {v[3]} B)" for k, v in page.items()))
        print(f"page and files: {total} B = {total / 1024:.1f} KiB")
    finally:
        if proc:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(30)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(proc.pid, signal.SIGKILL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
