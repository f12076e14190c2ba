"""Rollbacks against a real nginx: what was live before a rollback is saved
first, so a rollback to the newest snapshot undoes the one before it."""

import os
import subprocess

from harness import BASE, check, eq, request, wait_until


def _version_conf(text):
    return 'location = /version { default_type text/plain; return 200 "%s\\n"; }\n' % text


def test_rollback_to_the_newest_brings_back_a_change_made_by_hand(env):
    agent_dir = os.path.join(env.tmp, "agent")
    generated = os.path.join(agent_dir, "generated")
    os.makedirs(generated)
    with open(os.path.join(generated, "version.conf"), "w") as f:
        f.write(_version_conf("v1"))
    nginx = env.nginx(extra_server=f"include {generated}/*.conf;").start()
    wrapper = os.path.join(env.tmp, "nginx-wrapper.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec /usr/sbin/nginx -p {nginx.dir} -c {nginx.conf} "$@"\n')
    os.chmod(wrapper, 0o755)
    a = env.agent(nginx_binary=wrapper)
    with open(a.config) as f:
        lines = f.read().splitlines(keepends=True)
    with open(a.config, "w") as f:
        f.writelines(f"  healthUrl: http://127.0.0.1:{nginx.port}/healthz\n" if l.startswith("  healthUrl:") else l
                     for l in lines)
    a.start()

    def version():
        return request(nginx.port, "GET", "/version", timeout=5).body

    def post(path):
        r = a.post(BASE + "/api/v1" + path)
        eq(r.status, 200, f"POST {path}")
        return r.json()

    reloaded = post("/config/reload")
    check(reloaded["ok"], f"safe reload: {reloaded}")

    # Changed by hand and loaded by hand, never snapshotted.
    with open(os.path.join(generated, "version.conf"), "w") as f:
        f.write(_version_conf("by-hand"))
    subprocess.run([wrapper, "-s", "reload"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: version() == b"by-hand\n", 10, "nginx serving the hand change")

    # A misspelled parameter is no parameter: the newest snapshot, the reload's, comes back.
    first = post("/config/rollback?snaphot=" + os.path.basename(reloaded["snapshot"]))
    check(first["ok"] and first.get("rolled_back"), f"first rollback: {first}")
    eq(first["snapshot"], reloaded["snapshot"], "snapshot the first rollback restored")
    wait_until(lambda: version() == b"v1\n", 10, "nginx serving the reloaded configuration")
    saved = first.get("saved_snapshot", "")
    check(os.path.dirname(saved) == os.path.dirname(reloaded["snapshot"]), f"saved snapshot: {first}")
    with open(os.path.join(saved, "version.conf")) as f:
        eq(f.read(), _version_conf("by-hand"), "the saved snapshot's configuration")
    listing = a.api("/config/snapshots")
    eq([s["path"] for s in listing["snapshots"]], [reloaded["snapshot"], saved], "snapshots, oldest first")

    # The rollback to the newest undoes the first.
    second = post("/config/rollback")
    check(second["ok"], f"second rollback: {second}")
    eq(second["snapshot"], saved, "snapshot the second rollback restored")
    wait_until(lambda: version() == b"by-hand\n", 10, "nginx serving the hand change again")
    with open(os.path.join(generated, "version.conf")) as f:
        eq(f.read(), _version_conf("by-hand"), "the generated configuration")
    check(not os.path.exists(os.path.join(generated, ".snapshot.json")), "restored directory holds the metadata")
    rt = a.status()["runtime"]
    eq((rt["reloads"], rt["rollbacks"], rt["rollback_failures"]), (1, 2, 0), "reloads and rollbacks counted")
