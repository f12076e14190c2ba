"""scripts/demo as a newcomer runs it: a private nginx with ModSecurity, the
agent with its exporter and live traffic, all stopped again on a signal."""

import json
import os
import signal
import subprocess

import harness
from harness import BASE, check, eq, free_port, request, wait_until


def _started_in(directory):
    """Live processes (by pid) whose working directory is `directory`, with
    their command names."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/cwd") != directory:
                continue
            with open(f"/proc/{pid}/status") as f:
                status = f.read()
        except OSError:
            continue
        if "\nState:\tZ" not in status:
            found[int(pid)] = status.split("\n", 1)[0].split("\t", 1)[1]
    return found


def test_demo_runs_the_real_job_and_stops_everything(env):
    ports = {name: free_port() for name in ("P_SITE", "P_TLS", "P_STATUS", "P_HEALTH", "P_B1", "P_B2",
                                           "P_GEN", "P_EXP")}
    ports["P_DEAD"] = env.unused_port()
    listen = free_port()
    penv = dict(os.environ, QV_DEMO_AGENT=harness.AGENT_BINARY, QV_DEMO_HOME=env.tmp,
                **{k: str(v) for k, v in ports.items()})
    out = open(os.path.join(env.tmp, "demo.out"), "wb")
    demo = subprocess.Popen([os.path.join(harness.REPO, "scripts", "demo"), "--listen", f"127.0.0.1:{listen}"],
                            env=penv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        def status():
            r = request(listen, "GET", BASE + "/api/v1/status", timeout=5)
            return r.json() if r.status == 200 else None

        def busy():
            st = status()
            ok = (st and st["health"] == "healthy" and st["exporter"]["running"] and st["nginx"]["up"]
                  and st["http"]["total_events"] > 120 and st["waf"]["blocked_events"] > 0)
            return st if ok else None

        st = wait_until(busy, 60, "the demo's burst counted with the exporter running")
        eq(request(listen, "GET", "/readyz").status, 200, "readyz in the demo")
        # Real ModSecurity blocks with CRS rules, and the GeoIP test data knows the clients.
        waf = json.loads(request(listen, "GET", BASE + "/api/v1/waf/summary").body)
        check("949110" in waf["by_rule"], f"no CRS anomaly block among {sorted(waf['by_rule'])}")
        check(st["http"]["by_country"].get("us", 0) > 0, f"countries {st['http']['by_country']!r}")
        exp = request(ports["P_EXP"], "GET", "/metrics").text()
        check("\nnginx_up 1\n" in exp, "the exporter does not scrape the demo's stub_status")
        # The demo names the dashboard, and the agent serves it there.
        url = f"http://127.0.0.1:{listen}{BASE}/ui/"

        def printed_url():
            with open(os.path.join(env.tmp, "demo.out"), "rb") as f:
                return url in f.read().decode("utf-8", "replace")

        wait_until(printed_url, 10, f"the demo to print the dashboard's address {url}")
        page = request(listen, "GET", BASE + "/ui/")
        eq(page.status, 200, "the dashboard page in the demo")
        check("dashboard.js" in page.text(), "the dashboard page does not load its script")
        # The trickle keeps the numbers moving.
        before = st["http"]["total_events"]
        wait_until(lambda: status()["http"]["total_events"] > before, 10, "more traffic after the burst")
        names = set(_started_in(env.tmp).values())
        for want in ("nginx", "quorvantil-agen", "prometheus-ngin"):
            check(want in names, f"no {want} process in the demo's directory: {sorted(names)}")
    finally:
        try:
            os.kill(demo.pid, signal.SIGTERM)
            demo.wait(30)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        harness.kill_group(demo)
        out.close()
    with open(os.path.join(env.tmp, "demo.out"), "rb") as f:
        text = f.read().decode("utf-8", "replace")
    check("demo: stopped nginx, the agent and the exporter" in text, f"demo output:\n{text[-2000:]}")
    try:
        wait_until(lambda: not _started_in(env.tmp), 10, "every process the demo started to stop")
    finally:
        for pid in _started_in(env.tmp):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    try:
        request(listen, "GET", "/healthz", timeout=2)
        raise harness.TestFailure("the agent still answers after the demo stopped")
    except OSError:
        pass


test_demo_runs_the_real_job_and_stops_everything.slow = True
