#!/usr/bin/env python3
"""The API server under hostile clients, two agent builds side by side.

Usage: bench/http_attack_bench.py OLD_AGENT NEW_AGENT [--seconds N] [--rounds R]

For each build, on 127.0.0.1 only, with every attack bounded in count and
time:
  - the keep-alive /healthz rate with wrk -c64 (R alternating rounds of N s);
  - each attack of the list below, from a process of its own, while a second
    client probes /healthz on a new connection every 50 ms: probes sent,
    failed, and their p50/p99.
Attacks: 4,200 idle keep-alive connections, 4,200 connections that sent half
a body, a reconnect flood of connections that send nothing, requests with a
64 KiB header field, and smuggling attempts. An agent that dies is reported
and started again for the next attack.
"""

import argparse
import multiprocessing
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402


def start(env, binary, name):
    harness.AGENT_BINARY = binary
    return env.agent(name=name).start()


def wrk_rate(port, seconds):
    out = subprocess.run(["wrk", "-t2", "-c64", f"-d{seconds}s", f"http://127.0.0.1:{port}/healthz"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True).stdout.decode()
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


class Prober:
    """Probes /healthz every 50 ms on a new connection until stopped."""

    def __init__(self, port):
        self.port, self.lat, self.failed, self.stop = port, [], 0, threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                r = harness.request(self.port, "GET", "/healthz", timeout=2)
                if r.status == 200:
                    self.lat.append(time.monotonic() - t0)
                else:
                    self.failed += 1
            except OSError:
                self.failed += 1
            time.sleep(max(0.0, 0.05 - (time.monotonic() - t0)))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def summary(self):
        lat = sorted(self.lat)
        q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else float("nan")  # noqa: E731
        slow = sum(1 for x in lat if x > 0.02)
        return (f"{len(lat) + self.failed:4d} probes, {self.failed:4d} failed, p50 {q(0.5):6.2f} ms, "
                f"p99 {q(0.99):6.2f} ms, {slow:3d} over 20 ms")


def held_connections(port, seconds, first):
    socks = []
    try:
        for i in range(4200):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(first)
            socks.append(s)
        time.sleep(seconds)
    except OSError:
        pass
    finally:
        for s in socks:
            s.close()


def idle_keepalive(port, seconds):
    held_connections(port, seconds, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")


def half_body(port, seconds):
    held_connections(port, seconds, b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf")


def silent_flood(port, seconds):
    end, socks = time.monotonic() + seconds, []
    while time.monotonic() < end:
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            pass
        if len(socks) > 5000:
            for s in socks[:1000]:
                s.close()
            del socks[:1000]
    for s in socks:
        s.close()


def send_each(port, requests, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for data in requests:
            try:
                harness.raw_exchange(port, data, timeout=2)
            except OSError:
                pass
        time.sleep(0.05)


def big_fields(port, seconds):
    send_each(port, [b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + b"A" * 65534 + b"\r\n\r\n",
                     b"GET /healthz HTTP/1.1\r\nHost: " + b"h" * 70000 + b"\r\n\r\n"], seconds)


def smuggling(port, seconds):
    tail = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
    send_each(port, [b"POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n"
                     + tail, b"GET /healthz HTTP/1.1\r\n\r\n" + tail], seconds)


ATTACKS = [("idle keep-alive x4200", idle_keepalive), ("half body x4200", half_body),
           ("silent reconnect flood", silent_flood), ("64 KiB header fields", big_fields),
           ("smuggling attempts", smuggling)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    builds = {"old": os.path.abspath(args.old), "new": os.path.abspath(args.new)}
    env = harness.Env()
    try:
        agents = {k: start(env, b, k) for k, b in builds.items()}
        rates = {k: [] for k in builds}
        for _ in range(args.rounds):
            for k in builds:
                rates[k].append(wrk_rate(agents[k].port, args.seconds))
        med = {k: sorted(v)[len(v) // 2] for k, v in rates.items()}
        print(f"wrk -c64 /healthz (median of {args.rounds}): old {med['old']:.0f}/s, new {med['new']:.0f}/s, "
              f"new/old {med['new'] / med['old']:.3f}")
        for name, attack in ATTACKS:
            for k in builds:
                a = agents[k]
                if not a.alive():
                    a = agents[k] = start(env, builds[k], f"{k}-{name.split()[0]}-{time.monotonic_ns()}")
                # The attack runs in a process of its own, so the probes never wait for it.
                attacker = multiprocessing.Process(target=attack, args=(a.port, args.seconds))
                with Prober(a.port) as p:
                    attacker.start()
                    attacker.join(args.seconds + 60)
                died = "" if a.alive() else "  AGENT DIED"
                print(f"{name:24s} {k}: {p.summary()}{died}")
    finally:
        env.close()


if __name__ == "__main__":
    main()
