"""Process lifecycle: signals, a busy listen address, the header time-out and
the bounded shutdown."""

import os
import signal
import socket
import threading
import time

from harness import BASE, check, eq, request, wait_until


def test_sigterm_and_sigint_stop_cleanly(env):
    for sig, name in [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")]:
        a = env.agent(name=f"agent-{name}").start()
        a.signal(sig)
        eq(a.wait_exit(15), 0, f"exit status after {name}")
        err = a.stderr()
        check(f"received signal {name}, shutting down\n" in err, f"stderr after {name}: {err!r}")
        check("agent error" not in err, f"error printed after {name}: {err!r}")
        # The listener is closed once the process is gone.
        try:
            request(a.port, "GET", "/healthz", timeout=2)
            raise AssertionError("listener still answering after exit")
        except ConnectionRefusedError:
            pass


def test_hangup_and_user_signals_never_end_the_agent(env):
    a = env.agent().start()
    for sig, name in [(signal.SIGHUP, "hangup"), (signal.SIGUSR1, "user defined signal 1"),
                      (signal.SIGUSR2, "user defined signal 2")]:
        a.signal(sig)
        wait_until(lambda: f"received signal {name}, ignored" in a.stderr(), 10, f"the {name} line")
        check(a.alive(), f"agent ended by {name}: {a.stderr()!r}")
        eq(a.get("/healthz").body, b"ok\n", f"healthz after {name}")
    a.signal(signal.SIGTERM)
    eq(a.wait_exit(15), 0, "exit status after the ignored signals and SIGTERM")


def test_second_agent_on_same_port_fails(env):
    first = env.agent(name="first").start()
    second = env.agent(name="second", port=first.port)
    second.start(wait=False)
    eq(second.wait_exit(20), 1, "exit status of the second agent")
    err = second.stderr()
    check(err.startswith("agent error: "), f"second agent stderr: {err!r}")
    check("address already in use" in err, f"second agent stderr names no bind error: {err!r}")
    check(first.alive(), "first agent died")
    eq(first.get("/healthz").body, b"ok\n", "first agent still answers")


def test_second_agent_on_same_state_directory_refuses_to_start(env):
    first = env.agent(name="first").start()
    state_dir = os.path.join(first.dir, "state")

    def sharing(name):
        a = env.agent(name=name)
        with open(a.config) as f:
            text = f.read()
        with open(a.config, "w") as f:
            f.write(text.replace(f"stateDir: {a.dir}/state", f"stateDir: {state_dir}"))
        return a

    second = sharing("second")
    second.start(wait=False)
    eq(second.wait_exit(20), 1, "exit status of the second agent")
    err = second.stderr()
    want = (f"agent error: another agent is running with state directory {state_dir}: "
            f"{state_dir}/agent.lock is locked by another process (pid {first.proc.pid})")
    check(err.startswith(want), f"second agent stderr: {err!r}")
    check(first.alive(), "first agent died")
    eq(first.get("/healthz").body, b"ok\n", "first agent still answers")
    # Once the first agent has stopped, the directory is free again.
    first.signal(signal.SIGTERM)
    eq(first.wait_exit(15), 0, "exit status of the first agent")
    third = sharing("third").start()
    eq(third.get("/healthz").body, b"ok\n", "an agent on the freed state directory")


def test_slow_header_is_disconnected(env):
    a = env.agent().start()
    s = socket.create_connection(("127.0.0.1", a.port), timeout=15)
    started = time.monotonic()
    closed_at = None
    try:
        s.sendall(b"GET /healthz HTTP/1.1\r\n")
        drip = b"X-Slow: " + b"a" * 40
        for i in range(60):
            # Meanwhile other clients are served.
            if i == 2:
                eq(a.get("/healthz").status, 200, "healthz during a slow client")
            try:
                s.sendall(drip[i % len(drip):i % len(drip) + 1])
            except (BrokenPipeError, ConnectionResetError):
                closed_at = time.monotonic()
                break
            s.settimeout(0.25)
            try:
                data = s.recv(4096)
                if not data or b"HTTP/1.1" in data:
                    closed_at = time.monotonic()
                    # Nothing but (at most) an error status: never a 200.
                    check(b" 200 " not in data, f"slow client got an answer: {data!r}")
                    break
            except socket.timeout:
                pass
            except ConnectionResetError:
                closed_at = time.monotonic()
                break
            time.sleep(0.25)
    finally:
        s.close()
    check(closed_at is not None, "a client dribbling its header for 30 s was never disconnected")
    took = closed_at - started
    check(3.5 <= took <= 9, f"disconnected after {took:.1f}s, want about 5s")
    check(a.alive(), "agent died")


test_slow_header_is_disconnected.slow = True


def test_shutdown_times_out_on_slow_request(env):
    d = os.path.join(env.tmp, "bin")
    os.makedirs(d)
    slow_nginx = os.path.join(d, "nginx")
    with open(slow_nginx, "w") as f:
        f.write("#!/bin/sh\nsleep 10\necho done\n")
    os.chmod(slow_nginx, 0o755)
    a = env.agent(nginx_binary=slow_nginx).start()
    outcome = {}

    def slow_request():
        try:
            outcome["response"] = a.post(BASE + "/api/v1/config/test", timeout=30)
        except Exception as e:  # the agent goes away mid-request
            outcome["error"] = e

    t = threading.Thread(target=slow_request, daemon=True)
    t.start()
    time.sleep(1.0)  # the test command is now running
    check("response" not in outcome, f"config test answered at once: {outcome!r}")
    stop = time.monotonic()
    a.signal(signal.SIGTERM)
    code = a.wait_exit(20)
    took = time.monotonic() - stop
    eq(code, 1, "exit status when a request outlives the shutdown limit")
    err = a.stderr()
    check("received signal terminated, shutting down\n" in err, f"stderr: {err!r}")
    check("agent error: context deadline exceeded\n" in err, f"stderr: {err!r}")
    check(took >= 4.0, f"shutdown gave up after {took:.1f}s, before its 5 s limit")
    t.join(15)


test_shutdown_times_out_on_slow_request.slow = True


def test_quick_request_during_shutdown_completes(env):
    # A request shorter than the limit is let finish and the exit is clean.
    d = os.path.join(env.tmp, "bin")
    os.makedirs(d)
    nginx = os.path.join(d, "nginx")
    with open(nginx, "w") as f:
        f.write("#!/bin/sh\nsleep 2\necho 'syntax is ok'\n")
    os.chmod(nginx, 0o755)
    a = env.agent(nginx_binary=nginx).start()
    outcome = {}
    t = threading.Thread(target=lambda: outcome.update(r=a.post(BASE + "/api/v1/config/test", timeout=30)),
                         daemon=True)
    t.start()
    time.sleep(0.7)
    a.signal(signal.SIGTERM)
    eq(a.wait_exit(20), 0, "exit status after an in-time shutdown")
    t.join(10)
    check("r" in outcome, "the in-flight request got no answer")
    eq(outcome["r"].status, 200, "in-flight config test status")
    doc = outcome["r"].json()
    eq(doc["ok"], True, f"config test result {doc!r}")
