"""HTTP surface of a running agent: headers on every answer, routing,
method rule, documents and the base path."""

import json
import re

import socket

from harness import BASE, check, eq, request, wait_until

ENVELOPE_405 = b'{"error":"method not allowed","ok":false}\n'


def _common_headers(r, what):
    eq(r.headers.get("x-content-type-options"), "nosniff", f"{what}: X-Content-Type-Options")
    eq(r.headers.get("cache-control"), "no-store", f"{what}: Cache-Control")


def test_every_answer_carries_security_headers(env):
    a = env.agent().start()
    cases = [  # method, path, status
        ("GET", "/healthz", 200),
        ("GET", "/readyz", 503),  # stub_status unreachable
        ("GET", "/metrics", 200),
        ("GET", BASE + "/api/v1/status", 200),
        ("GET", "/no/such/route", 404),
        ("POST", "/healthz", 405),
        ("GET", BASE + "/api/v1/config/reload", 405),
        ("GET", "//healthz", 301),
    ]
    for method, path, status in cases:
        r = request(a.port, method, path)
        eq(r.status, status, f"{method} {path}")
        _common_headers(r, f"{method} {path}")


def test_probes_and_not_found(env):
    a = env.agent().start()
    r = a.get("/healthz")
    eq((r.status, r.body), (200, b"ok\n"), "healthz")
    eq(r.headers["content-type"], "text/plain; charset=utf-8", "healthz content type")
    for path in ["/nope", "/healthz/", "/api/v1/status", BASE + "/api/v1/status/", BASE + "/api/v1"]:
        r = a.get(path)
        eq(r.status, 404, f"GET {path}")
        eq(r.body, b"404 page not found\n", f"body of GET {path}")
        check(r.headers.get("content-type", "").startswith("text/plain"), f"404 content type {r.headers}")
    r = a.get("/readyz")
    eq(r.status, 503, "readyz without nginx")
    eq(r.body, b'{"error":"degraded","ok":false}\n', "readyz envelope")
    eq(r.headers["content-type"], "application/json; charset=utf-8", "readyz content type")


def test_method_rule(env):
    a = env.agent().start()
    cases = [
        ("POST", "/readyz"), ("PUT", "/healthz"), ("DELETE", "/metrics"), ("get", "/healthz"),
        ("GET", BASE + "/api/v1/config/reload"), ("GET", BASE + "/api/v1/telemetry/replay"),
        ("POST", BASE + "/api/v1/status"), ("POST", BASE + "/api/v1/config/snapshots"),
        ("PATCH", BASE + "/api/v1/config/rollback"),
    ]
    for method, path in cases:
        r = request(a.port, method, path)
        eq(r.status, 405, f"{method} {path}")
        eq(r.body, ENVELOPE_405, f"body of {method} {path}")
        check("allow" not in r.headers, f"{method} {path} sent an Allow header")
    # HEAD is refused too (the answer carries no body).
    r = request(a.port, "HEAD", "/healthz")
    eq(r.status, 405, "HEAD /healthz")
    _common_headers(r, "HEAD /healthz")
    # A refused GET on the replay route triggered nothing: no replay ran.
    st = a.status()
    eq(st["logs"]["access"]["parse_errors"], 0, "access parse errors after refused replay")


def test_unclean_paths_redirect(env):
    a = env.agent().start()
    cases = [
        ("//healthz", "/healthz"),
        ("/./healthz", "/healthz"),
        (BASE + "/api/v1/../v1/status", BASE + "/api/v1/status"),
        (BASE + "//api/v1/status", BASE + "/api/v1/status"),
        ("/metrics/.", "/metrics"),
    ]
    for path, clean in cases:
        r = a.get(path)
        eq(r.status, 301, f"GET {path}")
        loc = r.headers.get("location", "")
        eq(loc.split("?")[0], clean, f"Location for {path}")
        # Following the redirect lands on a real route.
        eq(a.get(loc).status, 200, f"GET {loc}")


def test_documents_format(env):
    a = env.agent().start()
    r = a.get(BASE + "/api/v1/status")
    eq(r.headers["content-type"], "application/json; charset=utf-8", "status content type")
    check(r.body.startswith(b'{\n  "'), f"status document not indented by two blanks: {r.body[:40]!r}")
    check(r.body.endswith(b"}\n"), "status document does not end with a newline")
    doc = r.json()
    eq(doc["version"], "0.7.0", "version")
    eq(doc["build"], "1.palvexd13", "build")
    eq(doc["health"], "degraded", "health without nginx")
    m = a.get("/metrics")
    eq(m.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8", "metrics content type")
    check(b"# TYPE quorvantil_waf_events_total counter" in m.body, "metrics lack the WAF events family")
    check(re.search(rb"^quorvantil_waf_events_total 0$", m.body, re.M), "WAF total not 0 on a fresh agent")
    # Reading routes that answer documents, all 200 and JSON.
    for path in ["/nginx/status", "/http/summary", "/http/events", "/http/top", "/zones/http",
                 "/zones/location", "/zones/policy", "/tls/summary", "/zones/upstream", "/cache/summary",
                 "/waf/summary", "/waf/events", "/waf/top", "/security/score", "/security/insights",
                 "/metrics/coverage", "/geo/summary", "/metrics/catalog", "/telemetry/summary",
                 "/logs/status", "/diagnostics", "/upstreams", "/upstreams/health", "/config/generated",
                 "/host", "/config/snapshots", "/timeline"]:
        r = a.get(BASE + "/api/v1" + path)
        eq(r.status, 200, f"GET {path}")
        check(r.body.endswith(b"\n"), f"{path}: no final newline")
        json.loads(r.body)
    eq(a.api("/upstreams"), {"count": 0, "upstreams": []}, "upstreams with health checks off")
    eq(a.api("/upstreams"), a.api("/upstreams/health"), "the two upstream routes")
    eq(a.api("/config/snapshots"), {"count": 0, "snapshots": None}, "no snapshots yet")
    top = a.api("/http/top")
    eq(top["field"], "", "top field echo when absent")
    top = a.api("/waf/top?field=%3Cx%3E")
    eq(top["field"], "<x>", "top field echo")
    check(b"\\u003cx\\u003e" in a.get(BASE + "/api/v1/waf/top?field=%3Cx%3E").body, "< and > not escaped")


def test_base_path_from_settings(env):
    a = env.agent(base_path="ops/").start()
    eq(a.get("/ops/api/v1/status").status, 200, "status under /ops")
    eq(a.get(BASE + "/api/v1/status").status, 404, "status under the default base path")
    eq(a.get("/healthz").status, 200, "healthz stays at the root")
    eq(a.get("/metrics").status, 200, "metrics stays at the root")
    eq(a.get("/ops/metrics").status, 404, "metrics is never prefixed")
    diag = a.api("/diagnostics", base="/ops")
    eq(diag["config"]["PublicBasePath"], "/ops", "normalised base path in diagnostics")
    eq(diag["config"]["ListenAddress"], f"127.0.0.1:{a.port}", "listen address in diagnostics")
    eq(diag["config"]["ExporterEnabled"], False, "exporter switched off by --no-exporter")
    eq(diag["version"], "0.7.0", "diagnostics version")


def test_listen_flag_overrides_settings(env):
    a = env.agent()
    other = env.unused_port()  # the file's address stays closed
    with open(a.config) as f:
        text = f.read()
    with open(a.config, "w") as f:
        f.write(text.replace(f"listenAddress: 127.0.0.1:{a.port}", f"listenAddress: 127.0.0.1:{other}"))
    a.start("--listen", f"127.0.0.1:{a.port}")
    eq(a.api("/diagnostics")["config"]["ListenAddress"], f"127.0.0.1:{a.port}", "overridden listen address")


def test_background_observers_fill_their_documents(env):
    a = env.agent()
    open(a.access_log, "wb").close()
    a.start()
    # The runtime observers run one pass at start and then every second.
    files = wait_until(lambda: (lambda d: d if d else None)(a.api("/logs/status")), 10,
                       "the first log-file scan")
    eq(sorted(files), ["access", "modsecurity_audit"], "log files scanned")
    host = a.api("/host")
    check(host.get("hostname") == socket.gethostname(), f"host document {host!r}")
    st = a.status()
    eq(st["exporter"].get("enabled"), False, f"exporter record with --no-exporter: {st['exporter']!r}")
