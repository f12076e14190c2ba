"""Very large ModSecurity audit lines appended to a followed audit log: each
event is counted whole, but what the agent keeps of it, and shows, stays
within waf.maxEventBytes."""

import json

from harness import AUDIT_FIXTURE, check, eq, fixture_lines

AUDIT = fixture_lines(AUDIT_FIXTURE)

BUDGET = 65536
LINES = 24
MESSAGES = 2500  # about 4 MB per line


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def _large_line(n, messages):
    """A fixture transaction whose messages are repeated up to `messages`,
    each with its own long matched value, as a form POST with hundreds of
    arguments makes CRS write."""
    base = next(json.loads(l) for l in AUDIT if len(json.loads(l)["transaction"].get("messages") or []) >= 2)
    tx = base["transaction"]
    tx["unique_id"] = f"large-{n:04d}"
    template = tx["messages"][0]
    out = []
    for i in range(messages):
        m = json.loads(json.dumps(template))
        value = f"' or {i}=" + "x" * 1400
        m["details"]["data"] = f"Matched Data: or found within ARGS:field{i % 400}: {value}"
        out.append(m)
    tx["messages"] = out
    return json.dumps(base, separators=(",", ":")).encode()


def test_large_audit_lines_are_kept_within_the_budget(env):
    a = env.agent()
    open(a.access_log, "wb").close()
    open(a.audit_log, "wb").close()
    a.start()
    before = _rss_kib(a.proc.pid)
    lines = [_large_line(n, MESSAGES) for n in range(LINES)]
    check(all(3 << 20 < len(l) < 16 << 20 for l in lines), "line sizes")
    for i in range(0, LINES, 6):
        a.append(a.audit_log, b"\n".join(lines[i:i + 6]) + b"\n")
    a.wait_counts(0, LINES, timeout=120)
    grown = _rss_kib(a.proc.pid) - before

    summary = a.api("/waf/summary")
    eq(summary["total_events"], LINES, "events counted")
    eq(summary["message_matches"], LINES * MESSAGES, "every message counted")
    eq(a.status()["logs"]["modsecurity_audit"].get("messages_omitted", 0), 0, "no line was cut")

    r = a.get("/quorvantil/api/v1/waf/events?limit=1000")
    eq(r.status, 200, "/waf/events status")
    doc = r.json()
    eq(doc["count"], LINES, "events listed")
    for ev in doc["events"]:
        kept = len(ev["messages"])
        check(0 < kept < MESSAGES, f"{ev['id']}: {kept} messages kept")
        eq(ev["messages_omitted"], MESSAGES - kept, f"{ev['id']}: messages_omitted")
        check(len(json.dumps(ev)) < 2 * BUDGET, f"{ev['id']}: {len(json.dumps(ev))} bytes shown")
    check(len(r.body) < LINES * 2 * BUDGET, f"/waf/events answered {len(r.body)} bytes")
    # 24 lines of about 5 MB: kept whole, their events would take over
    # 120 MiB; within the budget they take 24 x 64 KiB at most, and the rest
    # of the growth is what decoding one such line leaves allocated.
    after_answer = _rss_kib(a.proc.pid) - before
    check(grown < 64 * 1024, f"RSS grew by {grown} KiB after {LINES} lines of {len(lines[0])} bytes")
    check(after_answer < 64 * 1024, f"RSS grew by {after_answer} KiB after /waf/events")
