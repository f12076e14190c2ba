"""A settings file another user could change is refused at start and by
check-config: it names the programs the agent runs (as root, installed)."""

import os
import pwd

from harness import BASE, check, eq, run_cli


def test_settings_another_user_could_change_are_refused(env):
    marker = os.path.join(env.tmp, "ran")
    program = os.path.join(env.tmp, "their-program")
    with open(program, "w") as f:
        f.write(f"#!/bin/sh\ntouch {marker}\necho 'syntax is ok'\n")
    os.chmod(program, 0o755)
    a = env.agent(nginx_binary=program)
    os.chmod(a.config, 0o666)
    refusal = f"config error: settings file {a.config}: writable by group or others (mode 0666)\n"
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        os.chown(a.config, nobody.pw_uid, -1)
        refusal = (f"config error: settings file {a.config}: owned by user nobody ({nobody.pw_uid}), "
                   "neither root nor the agent's user\n")

    code, out, err = run_cli("check-config", "--config", a.config)
    eq((code, out, err), (1, "", refusal), "check-config of the settings")
    a.start(wait=False)
    eq(a.wait_exit(20), 1, "exit status of run")
    eq(a.stderr(), refusal, "what run wrote")

    # Owned by this user again, still writable by all: still refused.
    os.chown(a.config, os.geteuid(), -1)
    code, out, err = run_cli("check-config", "--config", a.config)
    eq((code, err), (1, f"config error: settings file {a.config}: writable by group or others (mode 0666)\n"),
       "check-config of the world-writable settings")
    # In a directory anyone may write to, the file could be replaced.
    os.chmod(a.config, 0o644)
    os.chmod(a.dir, 0o777)
    code, out, err = run_cli("replay-logs", "--config", a.config)
    eq((code, err), (1, f"config error: settings file {a.config}: directory {a.dir} writable by group or others "
                        "(mode 0777)\n"), "replay-logs of settings in an open directory")
    check(not os.path.exists(marker), "the settings' program ran while they were refused")

    # Made safe, the same settings are taken and their program runs when asked.
    os.chmod(a.dir, 0o755)
    eq(run_cli("check-config", "--config", a.config), (0, "config ok\n", ""), "check-config of the safe settings")
    a.start()
    r = a.post(BASE + "/api/v1/config/test")
    eq(r.status, 200, "config/test")
    check(r.json()["ok"], f"config/test: {r.json()}")
    check(os.path.exists(marker), "the settings' program did not run")


def test_web_configuration_another_user_could_change_is_refused(env):
    # It names the users who may call the control routes.
    web = os.path.join(env.tmp, "web.yml")
    with open(web, "w") as f:
        f.write("http_server_config:\n  headers:\n    X-Frame-Options: deny\n")
    os.chmod(web, 0o666)
    a = env.agent(extra_yaml=f"server:\n  webConfigFile: {web}\n")
    refusal = f"config error: web config file {web}: writable by group or others (mode 0666)\n"
    eq(run_cli("check-config", "--config", a.config), (1, "", refusal), "check-config")
    a.start(wait=False)
    eq(a.wait_exit(20), 1, "exit status of run")
    eq(a.stderr(), refusal, "what run wrote")

    os.chmod(web, 0o644)
    eq(run_cli("check-config", "--config", a.config), (0, "config ok\n", ""), "check-config of the safe file")
    a.start()
    eq(a.get("/healthz").headers.get("x-frame-options"), "deny", "the configured header")
