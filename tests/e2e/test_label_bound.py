"""The label bounds through a real nginx: clients naming more Host headers
than the settings allow end up under "__other__" in the breakdowns and the
request series, the overflow counter tells how many events that was, and no
event is lost."""

import os
import re

from harness import check, eq, request, wait_until

LABELS = 5  # telemetry.maxLabelValues
SERIES = 3  # telemetry.maxSeriesValues
HOSTS = [f"h{i:02}.attacker.test" for i in range(12)]


def _sample(page, name, labels):
    """The value of the sample of `name` with exactly `labels` (sorted by name), or None."""
    want = ",".join(f'{k}="{v}"' for k, v in sorted(labels.items()))
    m = re.search(rf"^{re.escape(name)}\{{{re.escape(want)}\}} (\S+)$", page, re.M)
    return float(m.group(1)) if m else None


def test_more_hosts_than_the_bound_count_under_other(env):
    log = os.path.join(env.tmp, "nginx-logs", "access.jsonl")
    os.makedirs(os.path.dirname(log))
    n = env.nginx(access_log=log).start()
    a = env.agent(access_log=log,
                  extra_yaml=f"telemetry:\n  maxLabelValues: {LABELS}\n  maxSeriesValues: {SERIES}\n").start()
    # The server block names no server, so the server label is the host too.
    sent = HOSTS + [HOSTS[0], HOSTS[-1]]
    for host in sent:
        eq(request(n.port, "GET", "/healthz", headers={"Host": host}).status, 200, f"nginx answer for {host}")
    a.wait_counts(len(sent), 0, timeout=20)

    http = a.status()["http"]
    by_host = http["by_host"]
    other = by_host.get("__other__")
    # The first LABELS hosts keep their own counts (the first one twice), the rest share "__other__".
    eq(sorted(by_host), sorted(HOSTS[:LABELS] + ["__other__"]), "hosts kept")
    eq(by_host[HOSTS[0]], 2, "count of a host seen twice")
    eq(other, len(sent) - LABELS - 1, "events under __other__")
    eq(sum(by_host.values()), http["total_events"], "sum of the host breakdown")
    eq(sum(http["by_server"].values()), http["total_events"], "sum of the server breakdown")

    page = a.get("/metrics").text()
    eq(_sample(page, "quorvantil_http_host_requests_total", {"host": "__other__"}), other, "host sample")
    eq(_sample(page, "quorvantil_telemetry_label_overflow_total", {"log": "access", "breakdown": "by_host"}),
       other, "by_host overflow")
    eq(_sample(page, "quorvantil_telemetry_label_overflow_total", {"log": "access", "breakdown": "http_series"}),
       len(sent) - SERIES - 1, "http_series overflow")
    check(_sample(page, "quorvantil_telemetry_label_overflow_total", {"log": "access", "breakdown": "by_method"})
          is None, "a map within its bound has no overflow sample")
    servers = set(re.findall(r'^quorvantil_http_requests_total\{[^}]*server="([^"]*)"', page, re.M))
    eq(servers, set(HOSTS[:SERIES] + ["__other__"]), "servers of the request series")
    count = _sample(page, "quorvantil_http_request_duration_seconds_count",
                    {"method": "GET", "server": "__other__", "status_class": "2xx"})
    eq(count, len(sent) - SERIES - 1, "latency histogram of the __other__ series")

    # One warning line per map that reached its bound.
    err = a.stderr()
    eq(err.count("by_host reached its label bound"), 1, f"by_host warnings in {err!r}")
    eq(err.count("http_series reached its label bound"), 1, f"http_series warnings in {err!r}")
