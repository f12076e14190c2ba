"""The acting routes against pages of other sites: a browser's cross-origin
POST and a request through a DNS name rebound to 127.0.0.1 are refused with
403; curl and scripts, which send no Origin, act as before."""

import json
import subprocess

from harness import BASE, check, eq

# What a browser adds to a form or fetch() POST from a page on another site.
BROWSER = ["-H", "Origin: https://evil.example", "-H", "Sec-Fetch-Site: cross-site", "-H", "Sec-Fetch-Mode: no-cors",
           "-H", "Content-Type: text/plain;charset=UTF-8",
           "-A", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"]


def _curl(port, method, path, *args):
    """Runs curl; returns (status, parsed JSON body or None)."""
    p = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method, *args,
                        f"http://127.0.0.1:{port}{path}"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    body, _, code = p.stdout.decode().rpartition("\n")
    try:
        doc = json.loads(body)
    except ValueError:
        doc = None
    return int(code), doc


def _counts(a):
    rt = a.status()["runtime"]
    return {k: rt[k] for k in ("config_tests", "reloads", "reload_failures", "rollbacks", "rollback_failures")}


def test_control_routes_refuse_other_sites_and_rebound_names(env):
    a = env.agent().start()
    port = a.port
    zero = _counts(a)
    refused = [
        ("cross-origin", BROWSER, "cross-origin request refused"),
        ("null origin", ["-H", "Origin: null"], "cross-origin request refused"),
        ("rebound name", ["-H", f"Host: evil.example:{port}"], "request for a host other than this machine refused"),
        ("rebound name, same origin", ["-H", f"Host: evil.example:{port}", "-H", f"Origin: http://evil.example:{port}"],
         "request for a host other than this machine refused"),
    ]
    for route in ["/config/test", "/config/reload", "/nginx/test", "/nginx/reload", "/config/rollback",
                  "/telemetry/replay"]:
        for name, args, error in refused:
            code, doc = _curl(port, "POST", BASE + "/api/v1" + route, *args, "--data", "{}")
            eq(code, 403, f"{name} POST {route}")
            eq(doc, {"error": error, "ok": False}, f"{name} POST {route}: body")
    eq(_counts(a), zero, "outcomes counted after the refused requests")

    # Reading routes answer whatever the Origin or Host.
    for name, args, _ in refused:
        code, doc = _curl(port, "GET", BASE + "/api/v1/config/snapshots", *args)
        eq((code, doc), (200, {"count": 0, "snapshots": None}), f"{name} GET snapshots")

    # curl without an Origin, by address or by name, acts as before.
    for host in [f"127.0.0.1:{port}", f"localhost:{port}"]:
        code, doc = _curl(port, "POST", BASE + "/api/v1/config/test", "-H", f"Host: {host}")
        eq(code, 200, f"POST config/test to {host}")
        eq(doc["ok"], False, "config/test with a missing nginx binary")
        check("no-such-nginx" in doc["error"], f"config/test ran the configured command: {doc}")
    # So does the agent's own page, and an HTTP/1.0 client that names no host.
    code, doc = _curl(port, "POST", BASE + "/api/v1/config/test", "-H", f"Origin: http://127.0.0.1:{port}")
    eq(code, 200, "POST config/test from the agent's own origin")
    code, doc = _curl(port, "POST", BASE + "/api/v1/config/test", "--http1.0", "-H", "Host:")
    eq(code, 200, "HTTP/1.0 POST config/test without Host")
    want = dict(zero, config_tests=zero["config_tests"] + 4)
    eq(_counts(a), want, "outcomes counted after the accepted requests")
    check("warning" not in a.stderr(), f"a loopback listener logged a warning: {a.stderr()!r}")
