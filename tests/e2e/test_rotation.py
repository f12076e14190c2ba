"""Log rotation while the agent follows the logs: by rename and reopen (what
logrotate does for nginx) and by copy and truncate (the only way for the
ModSecurity audit log), with a real nginx under load and with a writer of our
own that rotates at exact moments. Whatever the files hold at the end, the
agent has counted every line once."""

import glob
import os
import shutil
import subprocess
import threading
import time

from harness import AUDIT_FIXTURE, check, eq, fixture_lines, wait_until

AUDIT = fixture_lines(AUDIT_FIXTURE)


def _lines_in(pattern):
    """Complete lines in every file the pattern matches (the log and its rotated copies)."""
    total = 0
    for path in glob.glob(pattern):
        with open(path, "rb") as f:
            total += f.read().count(b"\n")
    return total


def _settled(a, log_key, want, what):
    """Waits until the agent counts `want` events of the log, then checks the
    count stays there over two more polls (no line counted twice)."""
    seen = {}

    def caught_up():
        seen.update(a.status()["logs"][log_key])
        return seen["events"] >= want
    try:
        wait_until(caught_up, 30, f"{want} {what} events")
    except Exception:
        raise AssertionError(f"{what}: {want} lines in the files, status {seen}")
    time.sleep(2.5)
    st = a.status()["logs"][log_key]
    eq(st["events"], want, f"{what} events counted (lines in the files)")
    eq(st["parse_errors"], 0, f"{what} parse errors ({st.get('last_error')!r})")


def _rotate_under_load(env, rotate, name):
    log = os.path.join(env.tmp, "nginx-logs", "access.jsonl")
    os.makedirs(os.path.dirname(log))
    n = env.nginx(access_log=log).start()
    a = env.agent(access_log=log).start()
    # nginx's own start-up requests, logged before the agent began: a first
    # start skips what the log already holds.
    before = _lines_in(log)
    load = subprocess.Popen(["wrk", "-t1", "-c4", "-d7s", f"http://127.0.0.1:{n.port}/healthz"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Six rotations, two of them within one poll of the tailer.
        for k, pause in enumerate([1.0, 1.2, 0.9, 0.05, 1.4, 1.3]):
            time.sleep(pause)
            rotate(log, f"{log}.{k + 1}", n)
    finally:
        eq(load.wait(30), 0, "wrk exit status")
    n.stop()  # nothing more is written
    written = _lines_in(log + "*") - before
    check(written > 5000, f"only {written} lines written under load")
    _settled(a, "access", written, f"access ({name})")
    return a


def _rename(log, rotated, nginx):
    os.rename(log, rotated)
    nginx.reopen_logs()


def _copy_truncate(log, rotated, nginx):
    shutil.copyfile(log, rotated)
    os.truncate(log, 0)


def test_real_nginx_rotated_by_rename_under_load(env):
    a = _rotate_under_load(env, _rename, "rename")
    st = a.status()["logs"]["access"]
    check(st["rotations"] >= 5, f"rotations seen: {st['rotations']}")


def test_real_nginx_rotated_by_copy_and_truncate_under_load(env):
    a = _rotate_under_load(env, _copy_truncate, "copytruncate")
    st = a.status()["logs"]["access"]
    check(st["truncations"] >= 5, f"truncations seen: {st['truncations']}")


_rotation_slow = [test_real_nginx_rotated_by_rename_under_load, test_real_nginx_rotated_by_copy_and_truncate_under_load]
for _t in _rotation_slow:
    _t.slow = True


class _Writer:
    """Appends audit lines to a log through one descriptor, as ModSecurity does,
    until told to rotate."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.k = 0

    def write(self, count):
        for _ in range(count):
            os.write(self.fd, AUDIT[self.k % len(AUDIT)] + b"\n")
            self.k += 1

    def reopen(self):
        os.close(self.fd)
        self.fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def close(self):
        os.close(self.fd)


def _poll_passes():
    time.sleep(1.3)  # more than one poll of the tailer


def test_writer_rotating_at_exact_moments(env):
    a = env.agent()
    open(a.access_log, "wb").close()
    w = _Writer(a.audit_log)
    a.start()
    log = a.audit_log
    try:
        w.write(20)
        _poll_passes()
        # Renamed, written on before and after a poll, then reopened.
        os.rename(log, log + ".1")
        w.write(15)
        _poll_passes()
        w.write(5)
        w.reopen()
        w.write(10)
        _poll_passes()
        # Renamed twice between two polls.
        os.rename(log + ".1", log + ".2")
        os.rename(log, log + ".1")
        w.reopen()
        w.write(7)
        os.rename(log + ".1", log + ".3")
        os.rename(log, log + ".1")
        w.write(3)
        w.reopen()
        w.write(12)
        _poll_passes()
        # Copied and truncated with lines written since the last poll.
        w.write(9)
        shutil.copyfile(log, log + ".4")
        os.truncate(log, 0)
        w.write(4)
        _poll_passes()
        # Copied and truncated, and already longer than before at the next poll.
        w.write(2)
        shutil.copyfile(log, log + ".5")
        os.truncate(log, 0)
        w.write(30)
    finally:
        w.close()
    written = _lines_in(log + "*")
    eq(written, 20 + 15 + 5 + 10 + 7 + 3 + 12 + 9 + 4 + 2 + 30, "lines in the files")
    _settled(a, "modsecurity_audit", written, "audit (exact moments)")
    st = a.status()["logs"]["modsecurity_audit"]
    # Two renames seen as such, one of them over a file the tailer never
    # held (renamed twice within one poll).
    check(st["rotations"] >= 2, f"rotations seen: {st['rotations']}")
    eq(st["truncations"], 2, "truncations seen")
