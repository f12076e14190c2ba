"""TLS, client certificates and basic authentication from the web
configuration (server.webConfigFile), against real clients: curl, Python's
ssl module and Prometheus."""

import json
import os
import shutil
import signal
import subprocess
import time
import urllib.request

import harness
import tlskit
from harness import check, eq


def web_config(env, certs, extra="", users=None, tls=True, name="web.yml"):
    text = ""
    if tls:
        text += f"tls_server_config:\n  cert_file: {certs.path('server')}\n  key_file: {certs.key('server')}\n{extra}"
    if users:
        text += "basic_auth_users:\n" + "".join(f"  {u}: '{tlskit.bcrypt(p)}'\n" for u, p in users.items())
    return tlskit.write_web_config(os.path.join(env.tmp, name), text)


def test_prometheus_scrapes_over_tls_with_basic_auth(env):
    certs = tlskit.Certs(os.path.join(env.tmp, "certs"))
    web = web_config(env, certs, users={"prometheus": "scrape-secret"})
    agent = tlskit.wait_https(tlskit.start_agent(env, web), certs)
    prom_port = harness.free_port()
    prom_dir = os.path.join(env.tmp, "prometheus")
    os.makedirs(prom_dir)
    target = f"127.0.0.1:{agent.port}"
    job = """  - job_name: {name}
    scheme: https
    basic_auth:
      username: prometheus
      password: {password}
    tls_config:
      ca_file: {ca}
    static_configs:
      - targets: ["{target}"]
"""
    with open(os.path.join(prom_dir, "prometheus.yml"), "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n")
        f.write(job.format(name="quorvantil", password="scrape-secret", ca=certs.path("server-ca"), target=target))
        f.write(job.format(name="wrong-password", password="guess", ca=certs.path("server-ca"), target=target))
    log = open(os.path.join(prom_dir, "prometheus.log"), "wb")
    prom = subprocess.Popen(["/usr/bin/prometheus", f"--config.file={prom_dir}/prometheus.yml",
                             f"--storage.tsdb.path={prom_dir}/data", f"--web.listen-address=127.0.0.1:{prom_port}"],
                            stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        def api(path):
            with urllib.request.urlopen(f"http://127.0.0.1:{prom_port}{path}", timeout=5) as r:
                return json.loads(r.read())

        def targets():
            found = {t["labels"]["job"]: t for t in api("/api/v1/targets")["data"]["activeTargets"]}
            if all(j in found and found[j]["health"] != "unknown" for j in ("quorvantil", "wrong-password")):
                return found
            return None
        found = harness.wait_until(targets, 60, "Prometheus to scrape both jobs", interval=0.5)
        eq(found["quorvantil"]["health"], "up", f"the scrape with the right password ({found['quorvantil']})")
        eq(found["wrong-password"]["health"], "down", "the scrape with a wrong password")
        check("401" in found["wrong-password"]["lastError"], f"wrong password error: {found['wrong-password']}")

        def sample():
            res = api("/api/v1/query?query=quorvantil_agent_build_info%7Bjob%3D%22quorvantil%22%7D")["data"]["result"]
            return res[0] if res else None
        s = harness.wait_until(sample, 30, "a sample of the agent in Prometheus", interval=0.5)
        eq(s["value"][1], "1", "quorvantil_agent_build_info through Prometheus")
        eq(s["metric"]["instance"], target, "the instance label")
    finally:
        harness.end_group(prom, signal.SIGTERM, 10)
        log.close()


def test_passwords_guard_every_route_but_the_probes(env):
    certs = tlskit.Certs(os.path.join(env.tmp, "certs"))
    web = web_config(env, certs, users={"prometheus": "right-one", "ops": "other:pass"})
    agent = tlskit.wait_https(tlskit.start_agent(env, web), certs)
    ca = ["--cacert", certs.path("server-ca")]
    url = f"https://127.0.0.1:{agent.port}"
    cases = [
        ([], "/metrics", 401),
        (["-u", "prometheus:wrong"], "/metrics", 401),
        (["-u", "prometheus:"], "/metrics", 401),
        (["-u", "nobody:right-one"], "/metrics", 401),
        (["-H", "Authorization: Bearer right-one"], "/metrics", 401),
        (["-u", "prometheus:right-one"], "/metrics", 200),
        (["-u", "ops:other:pass"], harness.BASE + "/api/v1/status", 200),
        ([], harness.BASE + "/api/v1/status", 401),
        ([], "/no/such/route", 401),
        ([], "/healthz", 200),
        (["-u", "prometheus:wrong"], "/healthz", 200),
    ]
    for args, path, want in cases:
        rc, status, body = tlskit.curl(*ca, *args, url + path)
        eq((rc, status), (0, want), f"curl {args} {path}")
        if want == 401:
            eq(json.loads(body), {"error": "unauthorized", "ok": False}, f"401 body for {args} {path}")
    rc, status, _ = tlskit.curl(*ca, url + "/readyz")
    check(rc == 0 and status in (200, 503), f"/readyz without a password: {status}")
    # A control route never runs without credentials.
    rc, status, _ = tlskit.curl(*ca, "-X", "POST", url + harness.BASE + "/api/v1/config/reload")
    eq(status, 401, "POST reload without credentials")
    rc, status, body = tlskit.curl(*ca, "-u", "ops:other:pass", url + harness.BASE + "/api/v1/diagnostics")
    eq(json.loads(body)["config"]["WebConfigFile"], web, "diagnostics name the web configuration")
    check("$2b$" not in body, "no hash in the diagnostics")
    r = tlskit.https_get(agent.port, certs, "/metrics")
    eq(r.headers.get("www-authenticate"), 'Basic realm="quorvantil-agent", charset="UTF-8"', "the challenge")
    check("right-one" not in agent.stderr() and "$2b$" not in agent.stderr(), "no password or hash in the log")


def test_client_certificates_under_require_and_verify(env):
    certs = tlskit.Certs(os.path.join(env.tmp, "certs"))
    extra = (f"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {certs.path('client-ca')}\n"
             "  client_allowed_sans: [scraper.test]\n")
    agent = tlskit.start_agent(env, web_config(env, certs, extra))

    def up():
        if agent.proc.poll() is not None:
            raise harness.TestFailure(f"agent exited: {agent.stderr()!r}")
        return tlskit.https_get(agent.port, certs, "/healthz", client="client").status == 200
    harness.wait_until(up, 30, "the agent over HTTPS with a client certificate")
    url = f"https://127.0.0.1:{agent.port}/healthz"
    for client, served in (("client", True), (None, False), ("client-expired", False),
                           ("client-stranger", False), ("client-other", False), ("client", True)):
        args = ["--cacert", certs.path("server-ca")]
        if client:
            args += ["--cert", certs.path(client), "--key", certs.key(client)]
        rc, status, body = tlskit.curl(*args, url)
        if served:
            eq((rc, status, body), (0, 200, "ok\n"), f"curl with {client}")
        else:
            check(rc != 0 and status == 0, f"curl with {client}: exit {rc}, status {status}, body {body!r}")


def test_replaced_certificate_reaches_new_connections_while_open_ones_go_on(env):
    certs = tlskit.Certs(os.path.join(env.tmp, "certs"))
    live = os.path.join(env.tmp, "live")
    os.makedirs(live)
    shutil.copy(certs.path("server"), os.path.join(live, "cert.pem"))
    shutil.copy(certs.key("server"), os.path.join(live, "key.pem"))
    web = tlskit.write_web_config(os.path.join(env.tmp, "web.yml"),
                                  "tls_server_config:\n  cert_file: live/cert.pem\n  key_file: live/key.pem\n")
    agent = tlskit.wait_https(tlskit.start_agent(env, web), certs)
    old = tlskit.HTTPS(agent.port, certs)
    eq(old.get("/healthz").status, 200, "the first keep-alive request")
    eq(old.peer_subject(), "server", "the certificate before the renewal")

    def replace(src, name):  # as certbot and cert-manager do: a new file renamed over the old
        tmp = os.path.join(live, "." + name + ".new")
        shutil.copy(src, tmp)
        os.replace(tmp, os.path.join(live, name))
    replace(certs.path("server-renewed"), "cert.pem")
    replace(certs.key("server-renewed"), "key.pem")

    def renewed():
        c = tlskit.HTTPS(agent.port, certs)
        try:
            return c.get("/healthz").status == 200 and c.peer_subject() == "server-renewed"
        finally:
            c.close()
    harness.wait_until(renewed, 15, "a new connection with the renewed certificate", interval=0.3)
    for _ in range(3):
        eq(old.get("/healthz").status, 200, "the open keep-alive connection after the renewal")
    eq(old.peer_subject(), "server", "the open connection keeps its session")
    old.close()

    # A broken file: new connections keep the renewed certificate, one line is logged.
    with open(os.path.join(live, "cert.pem"), "w") as f:
        f.write("-----BEGIN CERTIFICATE-----\nnot base64\n")
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        check(renewed(), "a new connection after a broken replacement")
        time.sleep(0.2)
    eq(agent.stderr().count("tls: the changed certificate files are not used"), 1, f"log lines: {agent.stderr()!r}")


def test_plain_http_on_the_tls_port_is_refused_while_tls_clients_go_on(env):
    certs = tlskit.Certs(os.path.join(env.tmp, "certs"))
    agent = tlskit.wait_https(tlskit.start_agent(env, web_config(env, certs)), certs)
    tls = tlskit.HTTPS(agent.port, certs)
    eq(tls.get("/healthz").status, 200, "TLS before")
    for attempt in range(3):
        out = harness.raw_exchange(agent.port, b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", timeout=10)
        check(b"HTTP/1." not in out, f"plain HTTP answered on the TLS port: {out[:200]!r}")
    rc, status, _ = tlskit.curl(f"http://127.0.0.1:{agent.port}/healthz")
    check(rc != 0 and status == 0, f"curl over plain HTTP: exit {rc}, status {status}")
    r = tls.get("/metrics")
    eq(r.status, 200, "TLS after")
    check(b"quorvantil_agent_build_info" in r.body, "metrics over TLS")
    tls.close()


def test_an_unusable_key_stops_the_start_naming_the_file(env):
    certs = tlskit.Certs(os.path.join(env.tmp, "certs"))
    web = tlskit.write_web_config(os.path.join(env.tmp, "web.yml"),
                                  f"tls_server_config:\n  cert_file: {certs.path('server')}\n"
                                  f"  key_file: {certs.key('client')}\n")
    agent = tlskit.start_agent(env, web)
    eq(agent.wait_exit(20), 1, "exit status")
    eq(agent.stderr().strip(),
       f"agent error: web config {web}: tls_server_config.key_file {certs.key('client')}: "
       f"does not match the certificate in {certs.path('server')}", "the error")


def test_without_a_web_configuration_everything_stays_plain(env):
    certs = tlskit.Certs(os.path.join(env.tmp, "certs"))
    agent = env.agent().start()
    r = agent.get("/metrics")
    eq(r.status, 200, "/metrics over plain HTTP without credentials")
    check("www-authenticate" not in r.headers and "strict-transport-security" not in r.headers, f"{r.headers}")
    check(tlskit.tls_handshake_fails(agent.port, certs), "a TLS handshake with the plain port")
    diag = agent.api("/diagnostics")
    check("WebConfigFile" not in json.dumps(diag), "the diagnostics document has no web configuration member")
