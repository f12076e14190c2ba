"""Readiness against a private nginx's stub_status, and how a bad log line
and a telemetry reset move it."""

import time

from harness import ACCESS_FIXTURE, BASE, check, eq, fixture_lines, wait_until

ACCESS = fixture_lines(ACCESS_FIXTURE)


def test_readyz_follows_stub_status_and_parse_errors(env):
    ng = env.nginx().start()
    a = env.agent(status_url=ng.status_url())
    open(a.access_log, "wb").close()
    open(a.audit_log, "wb").close()
    a.start()
    r = wait_until(lambda: (lambda r: r if r.status == 200 else None)(a.get("/readyz")), 15, "/readyz 200")
    eq(r.body, b"ready\n", "readyz body")
    eq(r.headers["content-type"], "text/plain; charset=utf-8", "readyz content type")
    nst = a.api("/nginx/status")
    check(nst["active"] >= 1 if "active" in nst else True, f"nginx status {nst!r}")
    eq(a.status()["health"], "healthy", "health with nginx up")

    # One malformed access line: degraded until a reset.
    a.append(a.access_log, ACCESS[0] + b"\n" + b'{"schema":"palvex.quorvantil.access.v2","status":\n')
    wait_until(lambda: a.status()["logs"]["access"]["parse_errors"] == 1, 10, "the parse error")
    r = a.get("/readyz")
    eq((r.status, r.body), (503, b'{"error":"degraded","ok":false}\n'), "readyz after a bad line")
    check(a.status()["logs"]["access"].get("last_error"), "no last_error for the bad line")
    time.sleep(1.5)  # later stub_status polls do not clear it
    eq(a.get("/readyz").status, 503, "readyz a while after the bad line")

    # Drop the bad line from the log, then replay without reset: still degraded.
    with open(a.access_log, "wb"):
        pass
    doc = a.post(BASE + "/api/v1/telemetry/replay?reset=false").json()
    eq(doc["status"]["health"], "degraded", "health after a replay without reset")
    eq(a.get("/readyz").status, 503, "readyz after a replay without reset")
    # A replay with reset clears the parse errors.
    doc = a.post(BASE + "/api/v1/telemetry/replay?reset=true").json()
    eq(doc["status"]["logs"]["access"]["parse_errors"], 0, "parse errors after reset")
    r = a.get("/readyz")
    eq((r.status, r.body), (200, b"ready\n"), "readyz after the reset")

    # nginx goes away: the next poll makes the agent degraded again.
    ng.stop()
    wait_until(lambda: a.get("/readyz").status == 503, 15, "/readyz 503 after nginx stopped")
    eq(a.get("/healthz").body, b"ok\n", "healthz with nginx down")


test_readyz_follows_stub_status_and_parse_errors.slow = True
