"""Hostile and careless clients: the agent answers them sensibly (or drops
them) and keeps serving everyone else."""

import os
import random
import socket
import struct
import threading
import time

from harness import BASE, check, eq, raw_exchange, request


def _still_serving(a):
    check(a.alive(), f"agent died: {a.stderr()!r}")
    eq(a.get("/healthz").body, b"ok\n", "healthz after the abuse")
    eq(a.get(BASE + "/api/v1/status").status, 200, "status after the abuse")


def _status_line(data):
    return data.split(b"\r\n", 1)[0]


def test_oversized_and_garbage_requests(env):
    a = env.agent().start()
    big = b"a" * (2 << 20)
    cases = [
        # name, bytes, acceptable status codes (None: the server may just close)
        ("long request line", b"GET /" + big + b" HTTP/1.1\r\nHost: x\r\n\r\n", {b"400", b"414", b"431"}),
        ("long header", b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + b"\r\n\r\n", {b"400", b"431"}),
        ("many headers", b"GET /healthz HTTP/1.1\r\n" + b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 100)
                                                                  for i in range(20000)) + b"\r\n",
         {b"400", b"431"}),
        ("garbage", bytes(random.Random(7).randrange(256) for _ in range(4096)), {b"400"}),
        ("bad version", b"GET /healthz HTTP/9.9\r\n\r\n", {b"400", b"505"}),
        ("bad content length", b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", {b"400"}),
        ("huge body", b"POST " + BASE.encode() + b"/api/v1/config/rollback HTTP/1.1\r\nHost: x\r\n"
         b"Content-Length: 999999999\r\n\r\n" + b"x" * 65536, {b"413", b"400"}),
    ]
    for name, data, statuses in cases:
        out = raw_exchange(a.port, data, timeout=10)
        if out:
            code = _status_line(out).split(b" ")[1] if out.startswith(b"HTTP/1.") else b"?"
            check(code in statuses, f"{name}: answered {_status_line(out)!r}")
        check(a.alive(), f"agent died after {name}")
    _still_serving(a)


def test_body_on_get_and_keep_alive(env):
    a = env.agent().start()
    s = socket.create_connection(("127.0.0.1", a.port), timeout=10)
    try:
        # A GET with a body, then a second request on the same connection: the
        # body must be consumed, not taken for the next request.
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nGET /nope\r\n"
                  b"GET " + BASE.encode() + b"/api/v1/host HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        deadline = time.monotonic() + 10
        while data.count(b"HTTP/1.1 ") < 2 and time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    parts = data.split(b"HTTP/1.1 ")[1:]
    eq(len(parts), 2, f"answers on one connection: {data[:300]!r}")
    check(parts[0].startswith(b"200") and b"\r\n\r\nok\n" in parts[0], f"first answer {parts[0][:200]!r}")
    check(parts[1].startswith(b"200"), f"second answer {parts[1][:200]!r}")
    _still_serving(a)


def test_many_idle_connections(env):
    a = env.agent().start()
    held = []
    try:
        for _ in range(2000):
            held.append(socket.create_connection(("127.0.0.1", a.port), timeout=10))
        # Half of them have sent a complete request and stay idle on keep-alive.
        for s in held[:1000]:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        for s in held[:50]:
            check(s.recv(4096).startswith(b"HTTP/1.1 200"), "keep-alive client got no answer")
        t0 = time.monotonic()
        r = a.get("/healthz", timeout=10)
        eq(r.body, b"ok\n", "healthz with 2,000 open connections")
        eq(a.get(BASE + "/api/v1/status", timeout=10).status, 200, "status with 2,000 open connections")
        check(time.monotonic() - t0 < 10, "answers stalled behind idle connections")
    finally:
        for s in held:
            s.close()
    _still_serving(a)


test_many_idle_connections.slow = True


def test_clients_vanishing_mid_response(env):
    a = env.agent(replay_on_start=True)
    # Enough telemetry that /metrics is a sizeable answer.
    from harness import ACCESS_FIXTURE, fixture_lines
    lines = fixture_lines(ACCESS_FIXTURE)
    a.append(a.access_log, (b"\n".join(lines) + b"\n") * 5)
    a.start()
    a.wait_counts(len(lines) * 5, 0)
    paths = [b"/metrics", BASE.encode() + b"/api/v1/status", BASE.encode() + b"/api/v1/http/events?limit=1000"]

    def vanish(i):
        s = socket.create_connection(("127.0.0.1", a.port), timeout=5)
        s.sendall(b"GET " + paths[i % len(paths)] + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        if i % 2:
            # Reset instead of an orderly close.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    threads = [threading.Thread(target=lambda k=k: [vanish(k * 25 + j) for j in range(25)]) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    # Half-closed clients (request sent, write side shut) still get their answer.
    s = socket.create_connection(("127.0.0.1", a.port), timeout=10)
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        c = s.recv(4096)
        if not c:
            break
        got += c
    s.close()
    check(got.startswith(b"HTTP/1.1 200") and got.endswith(b"ok\n"), f"half-closed client got {got!r}")
    _still_serving(a)
    m = a.get("/metrics")
    eq(m.status, 200, "metrics after vanishing clients")
    check(b"quorvantil_http_requests_total" in m.body, "metrics body incomplete")


def test_each_hostile_request_is_answered_and_the_agent_keeps_serving(env):
    a = env.agent().start()
    smuggled = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"

    def chunked_with_trailer(n):
        return (b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
                b"X-T: " + b"t" * n + b"\r\n\r\n")

    cases = [
        # Each of these aborted the whole agent once: Beast's field store throws on 64 KiB fields.
        ("header value of 65,534", b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + b"A" * 65534 + b"\r\n\r\n", b"431"),
        ("header value of 70,000", b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + b"A" * 70000 + b"\r\n\r\n", b"431"),
        ("header name of 65,532", b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + b"N" * 65532 + b": v\r\n\r\n", b"431"),
        ("Host of 70,000", b"GET /healthz HTTP/1.1\r\nHost: " + b"h" * 70000 + b"\r\n\r\n", b"431"),
        ("trailer of 70,000", chunked_with_trailer(70000), b"431"),
        # Framing that lets a request hide behind another one.
        ("xchunked with a length", b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"
         b"Content-Length: 0\r\n\r\n" + smuggled, b"400"),
        ("chunked, identity", b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
         b"0\r\n\r\n" + smuggled, b"400"),
        ("HTTP/1.1 without Host", b"GET /healthz HTTP/1.1\r\n\r\n" + smuggled, b"400"),
        ("two Hosts", b"GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled, b"400"),
    ]
    for name, data, status in cases:
        out = raw_exchange(a.port, data, timeout=10)
        eq(_status_line(out)[:12], b"HTTP/1.1 " + status, f"{name}: status line")
        eq(out.count(b"HTTP/1.1 "), 1, f"{name}: answers on the connection")
        check(a.alive(), f"agent died after {name}: {a.stderr()[-500:]!r}")
        eq(a.get("/healthz").body, b"ok\n", f"healthz after {name}")
    _still_serving(a)


def test_idle_and_half_sent_connections_beyond_the_cap_do_not_lock_others_out(env):
    a = env.agent().start()
    held = []
    failures = 0
    try:
        # 4,200 connections against the cap of 4,096: idle keep-alive ones,
        # ones that sent half a body, and ones that sent nothing.
        for i in range(4200):
            s = socket.create_connection(("127.0.0.1", a.port), timeout=10)
            if i % 3 == 0:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            elif i % 3 == 1:
                s.sendall(b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf")
            held.append(s)
            if i % 100 == 99:
                try:
                    failures += a.get("/healthz", timeout=5).body != b"ok\n"
                except OSError:
                    failures += 1
        for _ in range(20):
            try:
                failures += a.get("/healthz", timeout=5).body != b"ok\n"
            except OSError:
                failures += 1
    finally:
        for s in held:
            s.close()
    eq(failures, 0, "healthz probes that failed while the connections piled up")
    _still_serving(a)


test_idle_and_half_sent_connections_beyond_the_cap_do_not_lock_others_out.slow = True
