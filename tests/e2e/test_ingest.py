"""Log ingestion through the running agent: tailing, offsets across restarts,
start-up replay, the replay-logs command and the replay route."""

import collections
import json
import os
import re
import socket
import subprocess
import threading
import time

import harness
from harness import (ACCESS_FIXTURE, AUDIT_FIXTURE, BASE, check, eq, fixture_lines, request, run_cli,
                     wait_until)

ACCESS = fixture_lines(ACCESS_FIXTURE)
AUDIT = fixture_lines(AUDIT_FIXTURE)


# Addresses of the fixture logs and what the test databases (or the address
# class) say about them.
_GEO = {
    "1.1.1.1": ("au", "13335"), "8.8.8.8": ("us", "15169"), "10.1.2.3": ("private", None),
    "127.0.0.1": ("loopback", None), "192.0.2.44": ("unknown", None),
    "198.51.100.20": ("de", "64497"), "198.51.100.77": ("de", "64497"),
    "2001:db8:1::9": ("jp", "4200000001"), "2001:db8::5": ("jp", "64498"),
    "203.0.113.7": ("us", "64496"), "203.0.113.200": ("us", "64499"),
}


def _expected_access(lines):
    recs = [json.loads(l) for l in lines]
    by_status = collections.Counter(str(r["status"]) for r in recs)
    return {
        "total_events": len(recs),
        "by_status": dict(by_status),
        "error_events": sum(1 for r in recs if r["status"] >= 400),
        "blocked_by_waf_events": sum(1 for r in recs if r["status"] == 403),
        "request_ids": [r["request_id"] for r in recs],
    }


def _check_access_summary(a, lines):
    want = _expected_access(lines)
    s = a.api("/http/summary")
    for key in ("total_events", "by_status", "error_events", "blocked_by_waf_events"):
        eq(s[key], want[key], f"http summary {key}")
    eq(s["request_time_seconds"]["count"], len(lines), "request time histogram count")


def _metric_sum(text, name):
    total = 0.0
    for m in re.finditer(rf"^{name}(?:\{{[^}}]*\}})? (\S+)$", text, re.M):
        total += float(m.group(1))
    return total


def test_tailer_follows_appended_fixture_lines(env):
    a = env.agent()
    open(a.access_log, "wb").close()
    open(a.audit_log, "wb").close()
    a.start()
    eq(a.status()["http"]["total_events"], 0, "events before any line")
    # First half, then the rest, as nginx would append them.
    half = len(ACCESS) // 2
    a.append(a.access_log, b"\n".join(ACCESS[:half]) + b"\n")
    a.append(a.audit_log, b"\n".join(AUDIT[:10]) + b"\n")
    a.wait_counts(half, 10)
    a.append(a.access_log, b"\n".join(ACCESS[half:]) + b"\n")
    a.append(a.audit_log, b"\n".join(AUDIT[10:]) + b"\n")
    a.wait_counts(len(ACCESS), len(AUDIT))
    st = a.status()
    eq(st["logs"]["access"]["parse_errors"], 0, "access parse errors")
    eq(st["logs"]["modsecurity_audit"]["parse_errors"], 0, "audit parse errors")
    eq(st["logs"]["access"]["path"], a.access_log, "access log path")
    _check_access_summary(a, ACCESS)
    waf = a.api("/waf/summary")
    eq(waf["total_events"], len(AUDIT), "WAF total")
    eq(sum(waf["by_status"].values()), len(AUDIT), "WAF by_status adds up")
    eq(waf["blocked_events"] + waf["detected_events"], len(AUDIT), "blocked + detected")
    # Recent events: newest first, limit honoured, filters applied.
    ev = a.api("/http/events?limit=5")
    eq(ev["count"], 5, "events count with limit 5")
    want_ids = [json.loads(l)["request_id"] for l in reversed(ACCESS[-5:])]
    eq([e["request_id"] for e in ev["events"]], want_ids, "newest five events")
    eq(a.api("/http/events?limit=abc"), a.api("/http/events?limit=0"), "limit abc is limit 0")
    n404 = sum(1 for l in ACCESS if json.loads(l)["status"] == 404)
    ev = a.api("/http/events?status=404")
    eq(ev["count"], n404, "events with status 404")
    check(all(e["status"] == 404 for e in ev["events"]), "status filter let others through")
    wev = a.api("/waf/events?limit=3")
    eq(wev["count"], len(wev["events"]), "WAF events count matches the list")
    check(wev["count"] == 3, f"WAF events with limit 3: {wev['count']}")
    # Metrics agree with the documents.
    m = a.get("/metrics").text()
    eq(_metric_sum(m, "quorvantil_waf_events_total"), float(len(AUDIT)), "quorvantil_waf_events_total")
    eq(_metric_sum(m, "quorvantil_http_requests_total"), float(len(ACCESS)), "sum of quorvantil_http_requests_total")
    # GeoIP enrichment from the test databases, keyed by the real client address.
    want_country, want_asn = collections.Counter(), collections.Counter()
    for l in ACCESS:
        country, asn = _GEO[json.loads(l)["realip"]]
        want_country[country] += 1
        if asn:
            want_asn[asn] += 1
    summary = a.api("/http/summary")
    eq(summary["by_country"], dict(want_country), "by_country")
    eq(summary["by_asn"], dict(want_asn), "by_asn")
    # "<" in logged URIs is written escaped in the raw documents.
    raw = a.get(BASE + "/api/v1/http/events?limit=1000").body
    check(b"<" not in raw and b">" not in raw, "raw < or > in a JSON document")


def test_partial_line_waits_for_its_newline(env):
    a = env.agent()
    open(a.access_log, "wb").close()
    open(a.audit_log, "wb").close()
    a.start()
    a.append(a.access_log, ACCESS[0] + b"\n")
    a.wait_counts(1, 0)
    line = ACCESS[1]
    a.append(a.access_log, line[:40])
    time.sleep(2.5)  # more than two tailer polls
    st = a.status()["logs"]["access"]
    eq((st["events"], st["parse_errors"]), (1, 0), "after half a line")
    a.append(a.access_log, line[40:] + b"\n")
    a.wait_counts(2, 0)
    eq(a.status()["logs"]["access"]["parse_errors"], 0, "parse errors after the line completed")


def test_offsets_survive_restart(env):
    a = env.agent()
    # Lines present at a first start (no offset yet) are skipped.
    a.append(a.access_log, b"\n".join(ACCESS[20:25]) + b"\n")
    a.start()
    a.append(a.access_log, b"\n".join(ACCESS[:10]) + b"\n")
    a.append(a.audit_log, b"\n".join(AUDIT[:4]) + b"\n")
    a.wait_counts(10, 4)
    a.signal(15)
    eq(a.wait_exit(), 0, "exit status after SIGTERM")
    check(os.path.exists(os.path.join(a.dir, "state", "access.offset")), "no access.offset written")
    check(os.path.exists(os.path.join(a.dir, "state", "audit.offset")), "no audit.offset written")
    # Lines written while the agent was down are picked up; older ones are not re-read.
    a.append(a.access_log, b"\n".join(ACCESS[10:13]) + b"\n")
    a.start()
    a.wait_counts(3, 0)
    time.sleep(1.5)
    st = a.status()["logs"]
    eq((st["access"]["events"], st["modsecurity_audit"]["events"]), (3, 0), "events after restart")


def test_replay_on_start_answers_only_after_replay(env):
    # A log big enough that the replay takes a noticeable moment.
    copies = 60
    a = env.agent(replay_on_start=True)
    a.append(a.access_log, (b"\n".join(ACCESS) + b"\n") * copies)
    a.append(a.audit_log, b"\n".join(AUDIT) + b"\n")
    a.start(wait=False)
    refused_before = 0
    first = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        check(a.alive(), f"agent exited: {a.stderr()!r}")
        try:
            first = request(a.port, "GET", BASE + "/api/v1/status", timeout=10)
            break
        except ConnectionRefusedError:
            refused_before += 1
            time.sleep(0.02)
    check(first is not None, "agent never answered")
    eq(first.status, 200, "first status answer")
    logs = first.json()["logs"]
    # The very first answer already holds the whole replay.
    eq(logs["access"]["events"], len(ACCESS) * copies, "access events at first answer")
    eq(logs["modsecurity_audit"]["events"], len(AUDIT), "audit events at first answer")
    # The tailers start where the replay stopped: nothing is counted twice.
    time.sleep(2.5)
    logs = a.status()["logs"]
    eq(logs["access"]["events"], len(ACCESS) * copies, "access events after tailer polls")
    eq(logs["modsecurity_audit"]["events"], len(AUDIT), "audit events after tailer polls")
    # And a line appended afterwards is tailed once.
    a.append(a.access_log, ACCESS[0] + b"\n")
    a.wait_counts(len(ACCESS) * copies + 1, len(AUDIT))


def test_replay_logs_command_on_fixtures(env):
    a = env.agent()
    with open(a.access_log, "wb") as f:
        f.write(b"\n".join(ACCESS) + b"\n\n   \n")  # blank lines are not counted
    with open(a.audit_log, "wb") as f:
        f.write(b"\n".join(AUDIT))  # a last line without its newline may be half written: left unread
    code, out, err = run_cli("replay-logs", "--config", a.config)
    eq(code, 0, f"replay-logs exit status (stderr {err!r})")
    check(out.startswith('{\n  "replay": {'), f"document does not start with replay: {out[:60]!r}")
    check(out.endswith("}\n"), "document does not end with a newline")
    doc = json.loads(out)
    eq(list(doc), ["replay", "status"], "top-level members")
    rep = doc["replay"]
    eq({k: rep[k] for k in ("access_lines", "access_events", "access_errors", "audit_lines",
                            "audit_events", "audit_errors")},
       {"access_lines": len(ACCESS), "access_events": len(ACCESS), "access_errors": 0,
        "audit_lines": len(AUDIT) - 1, "audit_events": len(AUDIT) - 1, "audit_errors": 0}, "replay counts")
    eq((rep["access_path"], rep["audit_path"]), (a.access_log, a.audit_log), "replayed paths")
    check(rep["started_at"].endswith("Z") and rep["finished_at"].endswith("Z"), "timestamps not in UTC")
    check(rep["started_at"] <= rep["finished_at"] or len(rep["started_at"]) != len(rep["finished_at"]),
          "started after finished")
    eq(doc["status"]["http"]["total_events"], len(ACCESS), "status http total")
    eq(doc["status"]["waf"]["total_events"], len(AUDIT) - 1, "status WAF total")
    check("<" not in out and ">" not in out, "raw < or > in replay output")
    # Replay is read-only with respect to the tailers' offsets.
    check(not os.path.exists(os.path.join(a.dir, "state", "access.offset")), "replay wrote an offset file")


def test_replay_logs_command_with_missing_logs(env):
    a = env.agent()
    code, out, err = run_cli("replay-logs", "--config", a.config)
    eq(code, 0, "replay-logs exit status with missing logs")
    doc = json.loads(out)
    rep = doc["replay"]
    eq((rep["access_lines"], rep["access_events"], rep["access_errors"]), (0, 0, 1), "access counts")
    eq((rep["audit_lines"], rep["audit_events"], rep["audit_errors"]), (0, 0, 1), "audit counts")
    logs = doc["status"]["logs"]
    eq(logs["access"]["parse_errors"], 1, "access parse errors")
    eq(logs["modsecurity_audit"]["parse_errors"], 1, "audit parse errors")
    check("no such file" in logs["access"].get("last_error", "").lower(), f"access last error {logs['access']!r}")
    check(a.access_log in logs["access"].get("last_error", ""), f"access last error names no path {logs['access']!r}")
    eq(doc["status"]["health"], "degraded", "health after failed replay")


def test_replay_route_reset_and_accumulate(env):
    a = env.agent()
    a.start()
    a.append(a.access_log, b"\n".join(ACCESS[:20]) + b"\n")
    a.append(a.audit_log, b"\n".join(AUDIT[:5]) + b"\n")
    a.wait_counts(20, 5)
    # Without reset the replay adds to what the tailers counted.
    r = a.post(BASE + "/api/v1/telemetry/replay?reset=false")
    eq(r.status, 200, "replay status")
    doc = r.json()
    eq((doc["replay"]["access_events"], doc["replay"]["audit_events"]), (20, 5), "replayed events")
    eq(doc["status"]["http"]["total_events"], 40, "accumulated access events")
    eq(doc["status"]["waf"]["total_events"], 10, "accumulated WAF events")
    # With reset (any value but "false") the counters restart from the logs alone.
    for q in ["", "?reset=true", "?reset=0", "?reset=FALSE"]:
        doc = a.post(BASE + "/api/v1/telemetry/replay" + q).json()
        eq(doc["status"]["http"]["total_events"], 20, f"access events after replay{q}")
        eq(doc["status"]["waf"]["total_events"], 5, f"WAF events after replay{q}")
    _check_access_summary(a, ACCESS[:20])


def test_replay_with_reset_while_the_log_grows_counts_every_line_once(env):
    a = env.agent()
    open(a.audit_log, "wb").close()
    a.append(a.access_log, b"")
    a.start()
    stop = threading.Event()
    written = [0]

    def writer():
        with open(a.access_log, "ab", buffering=0) as f:
            while not stop.is_set():
                f.write(b"\n".join(ACCESS[:50]) + b"\n")
                written[0] += 50
                time.sleep(0.01)

    t = threading.Thread(target=writer)
    t.start()
    try:
        time.sleep(1.5)
        for _ in range(3):
            r = a.post(BASE + "/api/v1/telemetry/replay?reset=true")
            eq(r.status, 200, "replay status")
            time.sleep(0.7)
    finally:
        stop.set()
        t.join()
    wait_until(lambda: a.status()["logs"]["access"]["events"] >= written[0], 30, f"{written[0]} access events")
    time.sleep(2.5)  # two more polls: nothing is counted twice
    st = a.status()["logs"]["access"]
    eq((st["events"], st["parse_errors"]), (written[0], 0), "access events after replays under writes")
