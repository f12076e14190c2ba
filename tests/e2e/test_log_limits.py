"""What the log readers do at their limits, through the running agent: lines
longer than the line limit (an audit transaction of 35 MB, an access line of
17 MB) while following and in the start-up replay, a read position that
cannot be saved, and a FIFO where a log should be."""

import json
import os
import shutil
import time

from harness import (ACCESS_FIXTURE, AUDIT_FIXTURE, BASE, check, eq, fixture_lines, request, run_cli,
                     wait_until)

ACCESS = fixture_lines(ACCESS_FIXTURE)
AUDIT = fixture_lines(AUDIT_FIXTURE)
MiB = 1 << 20
LINE_LIMIT = 16 * MiB  # the agent's longest line (base/line_reader.h)

# Every rule message of the fixture transactions, as ModSecurity writes them.
_MESSAGES = [json.dumps(m, separators=(",", ":")).encode()
             for line in AUDIT for m in json.loads(line)["transaction"]["messages"]]


def _audit_line(unique_id, size):
    """One audit transaction (the first fixture one, another id) whose rule
    messages, taken in turn from the fixtures, fill it to at least `size`
    bytes. Returns the line (without its newline) and its message count."""
    doc = json.loads(AUDIT[0])
    doc["transaction"]["unique_id"] = unique_id
    doc["transaction"]["messages"] = []
    text = json.dumps(doc, separators=(",", ":")).encode()
    head, tail = text.split(b'"messages":[]')
    per_round = sum(len(m) + 1 for m in _MESSAGES)
    rounds = size // per_round + 1
    body = b",".join(_MESSAGES * rounds)
    return head + b'"messages":[' + body + b"]" + tail, len(_MESSAGES) * rounds


def _access_line(request_id, size):
    """One access line of the kit's format whose URI fills it to `size` bytes."""
    doc = json.loads(ACCESS[0])
    doc["request_id"] = request_id
    doc["uri"] = ""
    short = len(json.dumps(doc, separators=(",", ":")))
    doc["uri"] = "/" + "a" * (size - short - 1)
    return json.dumps(doc, separators=(",", ":")).encode()


def _with_id(line, key, value):
    doc = json.loads(line)
    (doc["transaction"] if key == "unique_id" else doc)[key] = value
    return json.dumps(doc, separators=(",", ":")).encode()


def _proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for row in f:
            if row.startswith(field + ":"):
                return int(row.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def _readyz(a):
    r = a.get("/readyz")
    return r.status, r.body


def test_audit_transaction_of_35_mb_while_following(env):
    ng = env.nginx().start()
    a = env.agent(status_url=ng.status_url())
    open(a.access_log, "wb").close()
    open(a.audit_log, "wb").close()
    a.start()
    wait_until(lambda: _readyz(a)[0] == 200, 15, "/readyz 200 before the long line")
    before = _with_id(AUDIT[5], "unique_id", "before-the-long-line")
    after = _with_id(AUDIT[6], "unique_id", "after-the-long-line")
    big, big_messages = _audit_line("the-long-line", 35 * 1000 * 1000)
    check(len(big) > 2 * LINE_LIMIT, f"long line of only {len(big)} bytes")
    a.append(a.audit_log, before + b"\n")
    a.wait_counts(0, 1)
    # Half of the line, a pause of more than one poll, then the rest and a
    # normal line: the long line is taken across polls.
    half = len(big) // 2
    a.append(a.audit_log, big[:half])
    time.sleep(1.5)
    check(a.alive(), f"agent died on half a long line: {a.stderr()[-500:]!r}")
    eq(a.status()["logs"]["modsecurity_audit"]["events"], 1, "events while the long line is incomplete")
    a.append(a.audit_log, big[half:] + b"\n" + after + b"\n")
    a.wait_counts(0, 3, timeout=60)
    # The tailer's figures are shown at the end of its poll.
    total = len(before) + len(big) + len(after) + 3
    st = wait_until(lambda: (lambda s: s if s.get("bytes_read") == total else None)(
        a.status()["logs"]["modsecurity_audit"]), 10, f"{total} audit bytes read")
    eq((st["parse_errors"], st.get("lines_cut")), (0, 1), f"audit parse errors and lines cut ({st!r})")
    events = a.api("/waf/events?limit=3")["events"]
    eq([e["id"] for e in events], ["after-the-long-line", "the-long-line", "before-the-long-line"],
       "WAF events, newest first")
    long_event = events[1]
    omitted = long_event.get("messages_omitted", 0)
    kept = len(long_event["messages"])
    check(omitted > 0 and kept > 0, f"long event keeps {kept} messages and omits {omitted}")
    eq(kept + omitted, big_messages, "kept and omitted messages of the long line")
    # The log status counts the messages the line cut left out; the kept
    # event also leaves out those past its byte budget.
    cut = st["messages_omitted"]
    check(0 < cut <= omitted, f"messages the cut left out: {cut} of {omitted} omitted")
    check("messages_omitted" not in events[0] and "messages_omitted" not in events[2],
          "messages_omitted on a whole event")
    eq(long_event["http_code"], json.loads(AUDIT[0])["transaction"]["response"]["http_code"],
       "status of the long transaction")
    # The summary counts the messages the cut line holds; the log status the
    # ones the cut left out: together every message written.
    waf = a.api("/waf/summary")
    eq(waf["total_events"], 3, "WAF total events")
    small = len(json.loads(before)["transaction"]["messages"]) + len(json.loads(after)["transaction"]["messages"])
    eq(waf["message_matches"], small + big_messages - cut, "WAF message matches")
    eq(waf["message_matches"] + cut, small + big_messages, "every message written")
    exposed = _samples(a, "quorvantil_log_")
    eq((exposed.get('quorvantil_log_lines_cut_total{log="modsecurity_audit"}'),
        exposed.get('quorvantil_log_messages_omitted_total{log="modsecurity_audit"}')),
       (1.0, float(cut)), "lines cut and messages omitted in /metrics")
    # The messages kept are the first ones written, in their order.
    written_rules = [json.loads(m)["details"]["ruleId"] for m in _MESSAGES]
    eq([m["rule_id"] for m in long_event["messages"]],
       [written_rules[i % len(written_rules)] for i in range(kept)], "rule ids of the kept messages")

    # Healthy, serving, and memory bounded.
    eq(_readyz(a), (200, b"ready\n"), "readyz after the long line")
    eq(a.status()["health"], "healthy", "health after the long line")
    peak = _proc_status_kib(a.proc.pid, "VmHWM")
    check(peak < 400 * 1024, f"peak resident memory {peak // 1024} MiB")
    rss = _proc_status_kib(a.proc.pid, "VmRSS")
    check(rss < 400 * 1024, f"resident memory {rss // 1024} MiB")
    # A later line is read once.
    a.append(a.audit_log, AUDIT[7] + b"\n")
    a.wait_counts(0, 4)
    time.sleep(1.5)
    eq(a.status()["logs"]["modsecurity_audit"]["events"], 4, "audit events a poll later")


test_audit_transaction_of_35_mb_while_following.slow = True


def _samples(a, prefix):
    """The agent's /metrics samples whose names start with `prefix`, by series."""
    r = a.get("/metrics")
    eq(r.status, 200, "status of /metrics")
    out = {}
    for line in r.body.decode().splitlines():
        if line.startswith(prefix):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out


def _offset_error(a):
    return a.status()["logs"]["access"].get("offset_error", "")


def _block(path):
    """Puts a directory where the file `path` is, so that no one, root
    included, can write the file."""
    if os.path.isfile(path):
        os.remove(path)
    os.makedirs(os.path.join(path, "in-the-way"))


def test_read_position_that_cannot_be_saved(env):
    ng = env.nginx().start()
    a = env.agent(status_url=ng.status_url())
    offset = os.path.join(a.dir, "state", "access.offset")
    open(a.access_log, "wb").close()
    open(a.audit_log, "wb").close()
    failing = 'quorvantil_log_offset_save_failing{log="access"}'
    saving = f"access log: read position of {a.access_log} not saved: "
    saved_again = "access log: read position saved again\n"

    def blocked_then_freed(written, what):
        a.append(a.access_log, b"\n".join(ACCESS[:5]) + b"\n")
        written += 5
        a.wait_counts(written, 0)  # lines are still read and counted
        err = wait_until(lambda: _offset_error(a), 10, f"offset_error {what}")
        check(err.startswith(f"read position of {a.access_log} not saved: ") and offset in err,
              f"offset_error {what}: {err!r}")
        eq(a.status()["health"], "degraded", f"health {what}")
        eq(_readyz(a), (503, b'{"error":"degraded","ok":false}\n'), f"readyz {what}")
        # /metrics may serve a page rendered a moment ago.
        wait_until(lambda: _samples(a, failing).get(failing) == 1.0, 5, f"{failing} 1 {what}")
        shutil.rmtree(offset)
        wait_until(lambda: not _offset_error(a), 10, f"offset_error cleared {what}")
        wait_until(lambda: _samples(a, failing).get(failing) == 0.0, 5, f"{failing} 0 once freed {what}")
        eq(a.status()["health"], "healthy", f"health once freed {what}")
        eq(_readyz(a)[0], 200, f"readyz once freed {what}")
        with open(offset) as f:
            eq(f.read(), f"{os.path.getsize(a.access_log)}\n", f"offset file once freed {what}")
        return written

    # In the way before the start, then replaced while the agent runs.
    _block(offset)
    a.start()
    wait_until(lambda: _readyz(a)[0] == 503, 10, "readyz 503 with the offset file blocked")
    written = blocked_then_freed(0, "from the start")
    _block(offset)
    written = blocked_then_freed(written, "while running")
    err = a.stderr()
    eq(err.count(saving), 2, f"lines about failed saves in {err!r}")
    eq(err.count(saved_again), 2, f"lines about saves working again in {err!r}")
    eq(a.status()["logs"]["access"]["events"], written, "access events")

    # The saved position is the one a restart continues from.
    a.signal(15)
    eq(a.wait_exit(), 0, "exit status")
    a.append(a.access_log, b"\n".join(ACCESS[10:13]) + b"\n")
    a.start()
    a.wait_counts(3, 0)
    time.sleep(1.5)
    eq(a.status()["logs"]["access"]["events"], 3, "access events after the restart")


def test_fifo_as_access_log(env):
    a = env.agent()
    os.mkfifo(a.access_log)
    open(a.audit_log, "wb").close()
    not_regular = f"open {a.access_log}: not a regular file (FIFO)"
    for start_args in [(), ("--replay-logs",)]:
        a.start(*start_args)
        try:
            st = wait_until(lambda: (lambda s: s if s["parse_errors"] else None)(a.status()["logs"]["access"]),
                            10, f"the FIFO's error ({start_args})")
            eq(st.get("last_error"), not_regular, f"access last_error ({start_args})")
            # Every reader of the logs answers; the audit log is followed.
            r = a.post(BASE + "/api/v1/telemetry/replay?reset=false", timeout=15)
            eq(r.status, 200, f"replay route over a FIFO ({start_args})")
            eq(r.json()["replay"]["access_errors"], 1, f"replayed access errors ({start_args})")
            for path in ["/api/v1/logs/status", "/api/v1/diagnostics", "/api/v1/http/summary"]:
                eq(a.get(BASE + path, timeout=10).status, 200, f"GET {path} ({start_args})")
            a.append(a.audit_log, AUDIT[0] + b"\n")
            wait_until(lambda: a.status()["logs"]["modsecurity_audit"]["events"] >= 1, 10,
                       f"the audit line ({start_args})")
            # Reported once, not at every poll.
            # The start-up replay's error, the tailer's and the route's; the
            # tailer's is reported once, not at every poll.
            time.sleep(2.5)
            eq(a.status()["logs"]["access"]["parse_errors"], len(start_args) + 2,
               f"access errors a few polls later ({start_args})")
            check(a.alive(), "agent died")
        finally:
            a.stop()
        with open(a.audit_log, "wb"):
            pass
    # The replay command does not wait on the FIFO either.
    code, out, err = run_cli("replay-logs", "--config", a.config, timeout=20)
    eq(code, 0, f"replay-logs exit status ({err!r})")
    rep = json.loads(out)["replay"]
    eq((rep["access_lines"], rep["access_errors"]), (0, 1), "replay-logs access counts")
    eq(json.loads(out)["status"]["logs"]["access"].get("last_error"), not_regular, "replay-logs access error")


def test_start_up_replay_over_long_lines_then_following(env):
    a = env.agent()
    big_access = _access_line("the-long-access-line", LINE_LIMIT + MiB)
    big_audit, big_messages = _audit_line("the-long-audit-line", LINE_LIMIT + MiB)
    access_before, access_after = ACCESS[:20], ACCESS[20:40]
    audit_before, audit_after = AUDIT[:8], AUDIT[8:16]
    with open(a.access_log, "wb") as f:
        f.write(b"\n".join(access_before + [big_access] + access_after) + b"\n")
    # The audit log ends with half a line, as when ModSecurity is caught writing.
    half = AUDIT[16][:300]
    with open(a.audit_log, "wb") as f:
        f.write(b"\n".join(audit_before + [big_audit] + audit_after) + b"\n" + half)
    a.start("--replay-logs")
    normal_access = len(access_before) + len(access_after)
    normal_audit = len(audit_before) + len(audit_after)

    def counts():
        logs = a.status()["logs"]
        acc, aud = logs["access"], logs["modsecurity_audit"]
        return acc["events"], acc["parse_errors"], aud["events"], aud["parse_errors"], aud.get("messages_omitted", 0)

    # The first answer holds the whole replay: every normal line once, the
    # long access line one error, the long audit line one event, cut.
    first = counts()
    eq(first[:4], (normal_access, 1, normal_audit + 1, 0), "access events, errors, audit events, errors")
    check(0 < first[4] < big_messages, f"messages omitted {first[4]} of {big_messages}")
    want_ids = [json.loads(l)["request_id"] for l in reversed(access_before + access_after)]
    eq([e["request_id"] for e in a.api(f"/http/events?limit={normal_access + 5}")["events"]], want_ids,
       "access events recorded")
    waf_ids = [e["id"] for e in a.api("/waf/events?limit=100")["events"]]
    want_waf = [json.loads(l)["transaction"]["unique_id"] for l in reversed(audit_before + [big_audit] + audit_after)]
    eq(waf_ids, want_waf, "WAF events recorded")

    # The tailers take over where the replay stopped: nothing counted twice.
    time.sleep(2.5)
    eq(counts(), first, "counts after the tailers' first polls")
    # The half line completed, and new lines, are counted once each.
    a.append(a.audit_log, AUDIT[16][300:] + b"\n" + AUDIT[17] + b"\n")
    a.append(a.access_log, b"\n".join(ACCESS[40:45]) + b"\n")
    a.wait_counts(normal_access + 5, normal_audit + 3)
    # An over-long access line while following is skipped, counted as cut,
    # and the line after it is read.
    a.append(a.access_log, _access_line("another-long-line", LINE_LIMIT + 1) + b"\n" + ACCESS[45] + b"\n")
    a.wait_counts(normal_access + 6, normal_audit + 3, timeout=30)
    time.sleep(1.5)
    st = a.status()["logs"]
    eq((st["access"]["events"], st["access"]["parse_errors"], st["access"].get("lines_cut")),
       (normal_access + 6, 2, 1), "access events, errors and lines cut after following")
    eq((st["modsecurity_audit"]["events"], st["modsecurity_audit"]["parse_errors"]), (normal_audit + 3, 0),
       "audit events and errors after following")
    eq(a.api("/http/events?limit=1")["events"][0]["request_id"], json.loads(ACCESS[45])["request_id"],
       "the line after the long one")
    check(a.alive(), "agent died")
    eq(request(a.port, "GET", "/healthz").body, b"ok\n", "healthz")


test_start_up_replay_over_long_lines_then_following.slow = True
