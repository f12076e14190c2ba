#!/usr/bin/env bash
# Checks the operator kit under deploy/ against the agent and real programs:
#   - the alert rules load in promtool and query only metrics the agent writes;
#   - the Grafana dashboard is valid JSON and queries only metrics the agent writes;
#   - the exporter argument file parses into flags nginx-prometheus-exporter accepts;
#   - the nginx log_format, loaded into a private nginx on 127.0.0.1 together
#     with the example site, writes access lines that carry exactly the members
#     the agent's parser reads, with the right JSON types and zone names;
#   - with the agent binary: the agent's replay parses every one of those lines;
#   - the example web configuration, with a hash and certificates made here,
#     passes the agent's check-config (as shipped it is refused), and the
#     secured scrape job loads in promtool and matches it;
#   - with the build directory: "cmake --install" lays the kit out and the
#     installed unit passes systemd-analyze verify.
#
# Usage: check_kit.sh SOURCE_DIR [AGENT_BINARY [BUILD_DIR]]
set -uo pipefail

src=${1:?usage: check_kit.sh SOURCE_DIR [AGENT_BINARY [BUILD_DIR]]}
agent=${2:-}
build=${3:-}
fixtures=$src/tests/fixtures

work=$(mktemp -d /tmp/qv-deploy-kit.XXXXXX)
chmod 755 "$work"  # nginx workers (nobody) read the static files below
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
need() { command -v "$1" >/dev/null 2>&1 || { fail "$1 is not installed"; return 1; }; }

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

deploy=$src/deploy

# --- alert rules ------------------------------------------------------------
if need promtool; then
  if out=$(promtool check rules "$deploy/prometheus/quorvantil-alerts.yml" 2>&1); then
    pass "promtool check rules"
  else
    fail "promtool check rules: $out"
  fi
fi

# --- metric names used by the dashboard and the rules -------------------------
python3 - "$src" "$deploy/grafana/quorvantil-dashboard.json" "$deploy/prometheus/quorvantil-alerts.yml" <<'PY' || failures=$((failures + 1))
import json, os, re, sys

src, dashboard, rules = sys.argv[1:4]
name_re = re.compile(r'quorvantil_[a-z0-9_]+')

# Family names the exposition writes: the metric family table, from which the
# family writers take every name (histograms by their base name).
table = open(os.path.join(src, "src/metrics/family_table.h"), encoding="utf-8").read()
declared = re.findall(r'MetricFamily\s+\w+\s*\{\s*"(quorvantil_[a-z0-9_]+)",\s*MetricType::(\w+)', table)
written = {name for name, _ in declared}
histograms = {name for name, kind in declared if kind == "Histogram"}
if len(written) < 50 or not histograms:
    print(f"FAIL: could not read the written metric families from {src}/src/metrics/family_table.h "
          f"({len(written)} names, {len(histograms)} histograms)", file=sys.stderr)
    sys.exit(1)

def known(name):
    if name in written:
        return True
    for suffix in ("_bucket", "_sum", "_count"):
        if name.endswith(suffix) and name[: -len(suffix)] in histograms:
            return True
    return False

bad = 0
try:
    dash = json.load(open(dashboard, encoding="utf-8"))
except ValueError as e:
    print(f"FAIL: dashboard is not valid JSON: {e}", file=sys.stderr)
    sys.exit(1)

def exprs(node):
    if isinstance(node, dict):
        for k, v in node.items():
            if k in ("expr", "query", "definition") and isinstance(v, str):
                yield v
            else:
                yield from exprs(v)
    elif isinstance(node, list):
        for v in node:
            yield from exprs(v)

dash_exprs = list(exprs(dash))
rules_text = open(rules, encoding="utf-8").read()
for label, texts in (("dashboard", dash_exprs), ("alert rules", [rules_text])):
    used = set()
    for t in texts:
        used.update(name_re.findall(t))
    if not used:
        print(f"FAIL: {label} query no quorvantil_ metric", file=sys.stderr)
        bad += 1
    for name in sorted(used):
        if not known(name):
            print(f"FAIL: {label} query {name}, which the agent does not write", file=sys.stderr)
            bad += 1
    print(f"ok: {label}: {len(used)} metric names, all written by the agent")

# Panels need unique ids and a data source.
ids = [p.get("id") for p in dash.get("panels", [])]
if len(ids) != len(set(ids)):
    print("FAIL: dashboard panel ids repeat", file=sys.stderr)
    bad += 1
for p in dash.get("panels", []):
    if p.get("type") != "row" and not p.get("targets"):
        print(f"FAIL: dashboard panel {p.get('title')!r} has no query", file=sys.stderr)
        bad += 1
sys.exit(1 if bad else 0)
PY

# --- settings, nginx and exporter agree on paths and URLs -------------------
example=$deploy/quorvantil.example.yaml
yaml_value() { sed -n "s/^[[:space:]]*$1:[[:space:]]*\([^#[:space:]]*\).*/\1/p" "$example" | head -n1; }
access_log=$(yaml_value accessLogPath)
audit_log=$(yaml_value auditLogPath)
status_url=$(yaml_value statusUrl)
health_url=$(yaml_value healthUrl)
schema=$(yaml_value accessLogSchema)
fmt=$deploy/nginx/quorvantil-log-format.conf
site=$deploy/nginx/quorvantil-site.example.conf
grep -Eq "^access_log[[:space:]]+$access_log[[:space:]]+quorvantil_json;" "$fmt" \
  && pass "log_format writes telemetry.accessLogPath ($access_log)" \
  || fail "access_log in $fmt does not write $access_log"
grep -q "\"schema\":\"$schema\"" "$fmt" \
  && pass "log_format carries the schema $schema" || fail "log_format does not carry the schema $schema"
grep -Eq "^SecAuditLog[[:space:]]+$audit_log\$" "$deploy/modsecurity/quorvantil-audit.conf" \
  && pass "audit log path matches waf.auditLogPath" || fail "SecAuditLog is not $audit_log"
for directive in "SecAuditLogFormat JSON" "SecAuditLogType Serial" "SecAuditEngine RelevantOnly"; do
  grep -Eq "^$directive\$" "$deploy/modsecurity/quorvantil-audit.conf" || fail "audit settings lack \"$directive\""
done
parts=$(sed -n 's/^SecAuditLogParts[[:space:]]*//p' "$deploy/modsecurity/quorvantil-audit.conf")
for part in A B F H Z; do  # header, request headers, response status, messages, end
  [[ $parts == *$part* ]] || fail "SecAuditLogParts \"$parts\" lacks part $part"
done
grep -q 'modsecurity_transaction_id "$request_id";' "$deploy/nginx/quorvantil-modsecurity.conf" \
  || fail "nginx ModSecurity snippet does not tie unique_id to \$request_id"
status_hostport=${status_url#http://}; status_hostport=${status_hostport%%/*}
health_hostport=${health_url#http://}; health_hostport=${health_hostport%%/*}
grep -q "listen $status_hostport;" "$site" && grep -q "location = /${status_url#http://*/}" "$site" \
  && pass "example site serves nginx.statusUrl" || fail "example site does not serve $status_url"
grep -q "listen $health_hostport;" "$site" && grep -q "location = /${health_url#http://*/}" "$site" \
  && pass "example site serves nginx.healthUrl" || fail "example site does not serve $health_url"

# --- exporter arguments --------------------------------------------------------
# One or more blank-separated arguments per line; blank lines and lines whose
# first non-blank character is "#" are skipped.
mapfile -t exporter_args < <(sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' "$deploy/exporter.args" \
  | grep -v -e '^$' -e '^#' | tr -s ' \t' '\n\n')
printf '%s\n' "${exporter_args[@]}" | grep -qx -- '-web.listen-address=127.0.0.1:9113' \
  || fail "exporter.args does not bind the exporter to 127.0.0.1:9113"
printf '%s\n' "${exporter_args[@]}" | grep -qx -- "-nginx.scrape-uri=$status_url" \
  || fail "exporter.args does not scrape $status_url"
exporter=$(command -v prometheus-nginx-exporter || command -v nginx-prometheus-exporter || true)
if [ -n "$exporter" ]; then
  # -version makes the exporter exit after its flags were parsed; an unknown
  # flag or a malformed value exits with status 2 instead.
  if out=$("$exporter" "${exporter_args[@]}" -version 2>&1); then
    pass "exporter accepts ${#exporter_args[@]} arguments from exporter.args"
  else
    fail "exporter rejects exporter.args: $out"
  fi
else
  fail "nginx-prometheus-exporter is not installed"
fi

# --- the log format in a real nginx ------------------------------------------
if need nginx && need curl; then
  ng=$work/nginx
  mkdir -p "$ng/logs" "$ng/www/static"
  echo "static page" > "$ng/www/static/page.html"
  port=$(free_port); status_port=$(free_port); health_port=$(free_port); backend_port=$(free_port)
  log=$ng/logs/quorvantil.access.jsonl
  sed "s#$access_log#$log#" "$fmt" > "$ng/log-format.conf"
  sed -e "s#listen 80;#listen 127.0.0.1:$port;#" \
      -e "s#$status_hostport#127.0.0.1:$status_port#" \
      -e "s#$health_hostport#127.0.0.1:$health_port#" \
      -e "s#127.0.0.1:9000#127.0.0.1:$backend_port#" \
      -e "s#root /var/www/shop;#root $ng/www;#" "$site" > "$ng/site.conf"
  cat > "$ng/nginx.conf" <<EOF
worker_processes 1;
pid $ng/nginx.pid;
error_log $ng/logs/error.log;
events { worker_connections 64; }
http {
  client_body_temp_path $ng/tmp_body;
  proxy_temp_path $ng/tmp_proxy;
  fastcgi_temp_path $ng/tmp_fastcgi;
  uwsgi_temp_path $ng/tmp_uwsgi;
  scgi_temp_path $ng/tmp_scgi;
  include $ng/log-format.conf;
  set_real_ip_from 127.0.0.1;
  real_ip_header X-Forwarded-For;
  include $ng/site.conf;
  # The application behind app_pool: answers itself, logs nothing.
  server {
    listen 127.0.0.1:$backend_port;
    access_log off;
    location / { default_type text/plain; return 200 "app\n"; }
  }
}
EOF
  if out=$(nginx -t -p "$ng/" -c "$ng/nginx.conf" -e "$ng/logs/error.log" 2>&1); then
    pass "nginx -t accepts the log format and the example site"
    nginx -p "$ng/" -c "$ng/nginx.conf" -e "$ng/logs/error.log" -g 'daemon off;' &
    nginx_pid=$!
    up=0
    for _ in $(seq 50); do
      curl -s -o /dev/null "http://127.0.0.1:$health_port/healthz" && { up=1; break; }
      sleep 0.1
    done
    if [ $up -eq 1 ]; then
      base=http://127.0.0.1:$port
      curl -s -o /dev/null -H 'Host: shop.example.test' -H 'X-Forwarded-For: 203.0.113.7' -A 'kit "check"' "$base/?q=%22x%22"
      curl -s -o /dev/null -H 'Host: shop.example.test' "$base/static/page.html"
      curl -s -o /dev/null -H 'Host: shop.example.test' "$base/static/missing.html"
      curl -s -o /dev/null -H 'Host: shop.example.test' --data 'a=1' "$base/checkout"
      curl -s -o /dev/null "http://127.0.0.1:$status_port/nginx_status"
      # A request nginx rejects before choosing a location (no Host in HTTP/1.1).
      curl -s -o /dev/null --http1.1 -H 'Host:' "$base/no-host"
      sleep 0.3  # nginx writes the line after the response
      python3 - "$log" "$fixtures/real-access.jsonl" "$src/src/ingest/access_event.cpp" "$schema" "$backend_port" <<'PY' || failures=$((failures + 1))
import json, re, sys

log, fixture, parser_src, schema, backend_port = sys.argv[1:6]
numeric_int = {"status", "request_length", "bytes_sent", "body_bytes_sent"}
numeric = numeric_int | {"request_time"}

# The members the agent's parser reads, in its table order, and the members of
# lines real nginx wrote in this schema: both must be the same list.
table = re.findall(r'\{"([a-z_]+)",\s*FieldKind::(\w+)', open(parser_src, encoding="utf-8").read())
members = [name for name, _ in table]
kinds = dict(table)
fixture_keys = list(json.loads(open(fixture, encoding="utf-8").readline()))
bad = 0
def error(msg):
    global bad
    print("FAIL: " + msg, file=sys.stderr)
    bad += 1
if len(members) < 30:
    error(f"could not read the parser's member table from {parser_src}")
    sys.exit(1)
if fixture_keys != members:
    error(f"fixture members {fixture_keys} differ from the parser's {members}")
for name in members:
    want = "Text" if name not in numeric else ("Double" if name == "request_time" else "Int")
    if kinds[name] != want:
        error(f"parser reads {name} as {kinds[name]}, the log format writes it as {want}")

raw = open(log, encoding="utf-8").read().splitlines()
lines = []
for i, text in enumerate(raw, 1):
    try:
        obj = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except ValueError as e:
        error(f"line {i} is not JSON ({e}): {text}")
        continue
    keys = [k for k, _ in obj]
    if keys != members:
        error(f"line {i} members {keys} are not the schema's {members}")
    d = dict(obj)
    for k, v in d.items():
        if k in numeric_int and not (isinstance(v, int) and not isinstance(v, bool)):
            error(f"line {i}: {k} is {v!r}, not a JSON integer")
        elif k == "request_time" and not isinstance(v, (int, float)):
            error(f"line {i}: request_time is {v!r}, not a JSON number")
        elif k not in numeric and not isinstance(v, str):
            error(f"line {i}: {k} is {v!r}, not a JSON string")
    if d.get("schema") != schema:
        error(f"line {i}: schema {d.get('schema')!r}, expected {schema!r}")
    lines.append(d)

by_uri = {d.get("uri"): d for d in lines}
def expect(uri, **want):
    d = by_uri.get(uri)
    if d is None:
        error(f"no access line for {uri}; lines: {[x.get('uri') for x in lines]}")
        return
    for k, v in want.items():
        if d.get(k) != v:
            error(f"{uri}: {k} is {d.get(k)!r}, expected {v!r}")

expect("/", status=200, method="GET", host="shop.example.test", server_name="shop.example.test",
       site_name="shop", policy_name="waf-block", location_name="shop-root", route_name="shop-root",
       upstream_name="app_pool", upstream_addr=f"127.0.0.1:{backend_port}", upstream_status="200",
       remote_addr="127.0.0.1", realip="203.0.113.7", request_uri="/?q=%22x%22", args="q=%22x%22",
       user_agent='kit "check"', protocol="HTTP/1.1", scheme="http", request_body_sampled="0")
expect("/static/page.html", status=200, location_name="shop-static", upstream_name="-", upstream_addr="",
       site_name="shop", realip="127.0.0.1", body_bytes_sent=len("static page\n"))
expect("/static/missing.html", status=404, location_name="shop-static")
expect("/checkout", status=200, method="POST", location_name="shop-checkout", request_body_sampled="1",
       upstream_name="app_pool")
expect("/no-host", status=400, location_name="-", policy_name="-", site_name="-", route_name="-",
       upstream_name="-", request_body_sampled="0")
if "/nginx_status" in by_uri:
    error("the stub_status page is logged; its server should have access_log off")
if not re.fullmatch(r"[0-9a-f]{32}", by_uri.get("/", {}).get("request_id", "")):
    error(f"request_id {by_uri.get('/', {}).get('request_id')!r} is not $request_id")
if bad == 0:
    print(f"ok: {len(lines)} access lines from nginx carry exactly the {len(members)} schema members")
sys.exit(1 if bad else 0)
PY
    else
      fail "private nginx did not answer: $(cat "$ng/logs/error.log" 2>/dev/null)"
    fi
  else
    fail "nginx -t: $out"
  fi
fi

# --- the agent reads what nginx wrote ------------------------------------------
if [ -n "$agent" ]; then
  if [ ! -x "$agent" ]; then
    fail "agent binary $agent is missing"
  elif [ ! -s "${log:-}" ]; then
    fail "no access log to replay"
  else
    : > "$work/audit.log"
    cat > "$work/settings.yaml" <<EOF
telemetry:
  accessLogPath: $log
  stateDir: $work/state
waf:
  auditLogPath: $work/audit.log
geoip:
  enabled: false
EOF
    if "$agent" replay-logs --config "$work/settings.yaml" > "$work/replay.json" 2> "$work/replay.err"; then
      python3 - "$log" "$work/replay.json" <<'PY' || failures=$((failures + 1))
import json, sys
lines = sum(1 for l in open(sys.argv[1], encoding="utf-8") if l.strip())
r = json.load(open(sys.argv[2], encoding="utf-8"))["replay"]
if r["access_errors"] != 0 or r["access_events"] != lines or r["access_lines"] != lines:
    print(f"FAIL: agent replay of {lines} nginx lines: {r}", file=sys.stderr)
    sys.exit(1)
print(f"ok: the agent parsed all {lines} lines nginx wrote")
PY
    else
      fail "agent replay-logs: $(cat "$work/replay.err")"
    fi
  fi
fi

# --- web configuration and the secured scrape job ---------------------------------
webex=$deploy/web-config.example.yml
scrape=$deploy/prometheus/quorvantil-scrape.yml
listen_port=$(yaml_value listenAddress); listen_port=${listen_port##*:}
grep -q "^    - job_name: quorvantil\$\|^  - job_name: quorvantil\$" "$scrape" \
  && pass "scrape job is named quorvantil, as the alert rules expect" || fail "$scrape: no job named quorvantil"
grep -q "targets: \[\"127.0.0.1:$listen_port\"\]" "$scrape" \
  && pass "scrape job targets server.listenAddress's port $listen_port" || fail "$scrape does not target port $listen_port"
scrape_user=$(sed -n 's/^ *username: *//p' "$scrape")
grep -q "^  $scrape_user: " "$webex" \
  && pass "scrape job's user $scrape_user is in web-config.example.yml" || fail "user $scrape_user is not in $webex"
if need promtool; then
  if out=$(promtool check config "$scrape" 2>&1); then
    pass "promtool check config (the scrape job)"
  else
    fail "promtool check config $scrape: $out"
  fi
fi
if [ -n "$agent" ] && [ -x "$agent" ] && need openssl; then
  wc=$work/web
  mkdir -p "$wc"
  for name in agent clients-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$wc/$name.key" \
      -out "$wc/$name.crt" -subj "/CN=$name" -addext subjectAltName=IP:127.0.0.1 -days 2 >/dev/null 2>&1 \
      || fail "openssl could not make $name"
  done
  # A bcrypt hash made at check time by the system's libcrypt: no password ships with the kit.
  hash=$(python3 -c 'import ctypes; c = ctypes.CDLL("libcrypt.so.1"); c.crypt_gensalt.restype = c.crypt.restype = ctypes.c_char_p
c.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
c.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
print(c.crypt(b"kit-check", c.crypt_gensalt(b"$2b$", 5, None, 0)).decode())')
  check_web() {  # check_web NAME FILE: check-config's output for settings naming FILE
    printf 'server:\n  webConfigFile: %s\n' "$2" > "$wc/$1.settings.yaml"
    "$agent" check-config --config "$wc/$1.settings.yaml" 2>&1
  }
  sed "s#/etc/quorvantil/tls/#$wc/#" "$webex" > "$wc/shipped.yml"
  out=$(check_web shipped "$wc/shipped.yml")
  [[ $out == *"web config $wc/shipped.yml: basic_auth_users.prometheus: not a bcrypt hash"* ]] \
    && pass "web-config.example.yml as shipped is refused until its placeholder hash is replaced" \
    || fail "web-config.example.yml as shipped: $out"
  sed "s#REPLACE-WITH-A-BCRYPT-HASH#'$hash'#" "$wc/shipped.yml" > "$wc/filled.yml"
  out=$(check_web filled "$wc/filled.yml")
  [ "$out" = "config ok" ] && pass "web-config.example.yml with a hash and real files: config ok" \
    || fail "web-config.example.yml with a hash: $out"
  # The keys shown in comments are good too.
  sed -e 's/client_auth_type: NoClientCert/client_auth_type: RequireAndVerifyClientCert/' \
      -e 's/^  # \(client_ca_file\|client_allowed_sans\):/  \1:/' -e 's/^  #   - /    - /' "$wc/filled.yml" > "$wc/clients.yml"
  grep -q "^  client_allowed_sans:" "$wc/clients.yml" || fail "no commented client_allowed_sans in $webex"
  out=$(check_web clients "$wc/clients.yml")
  [ "$out" = "config ok" ] && pass "web-config.example.yml with its commented client keys: config ok" \
    || fail "web-config.example.yml with client certificates: $out"
fi

# --- installation ------------------------------------------------------------
if [ -n "$build" ]; then
  inst=$work/install
  if out=$(cmake --install "$build" --prefix "$inst" 2>&1); then
    for f in bin/quorvantil-agent \
             lib/systemd/system/quorvantil-agent.service \
             lib/tmpfiles.d/quorvantil-agent.conf \
             share/nginx-prometheus-exporter/palvex-default.args \
             share/quorvantil-agent/README.md \
             share/quorvantil-agent/quorvantil.example.yaml \
             share/quorvantil-agent/web-config.example.yml \
             share/quorvantil-agent/prometheus/quorvantil-scrape.yml \
             share/quorvantil-agent/exporter.args \
             share/quorvantil-agent/nginx/quorvantil-log-format.conf \
             share/quorvantil-agent/nginx/quorvantil-site.example.conf \
             share/quorvantil-agent/nginx/quorvantil-modsecurity.conf \
             share/quorvantil-agent/modsecurity/quorvantil-audit.conf \
             share/quorvantil-agent/grafana/quorvantil-dashboard.json \
             share/quorvantil-agent/prometheus/quorvantil-alerts.yml; do
      [ -f "$inst/$f" ] || fail "cmake --install did not install $f"
    done
    [ -x "$inst/bin/quorvantil-agent" ] || fail "installed agent is not executable"
    cmp -s "$deploy/exporter.args" "$inst/share/nginx-prometheus-exporter/palvex-default.args" \
      || fail "installed exporter argument file differs from deploy/exporter.args"
    pass "cmake --install lays out the kit"
    if command -v systemd-analyze >/dev/null 2>&1; then
      # Verify the unit as installed, pointed at the installed binary.
      sed "s#/usr/bin/quorvantil-agent#$inst/bin/quorvantil-agent#" \
        "$inst/lib/systemd/system/quorvantil-agent.service" > "$work/quorvantil-agent.service"
      if out=$(systemd-analyze verify "$work/quorvantil-agent.service" 2>&1) && [ -z "$out" ]; then
        pass "systemd-analyze verify"
      else
        fail "systemd-analyze verify: $out"
      fi
    fi
  else
    fail "cmake --install: $out"
  fi
fi

if [ $failures -ne 0 ]; then
  echo "deploy kit: $failures failure(s)" >&2
  exit 1
fi
echo "deploy kit: all checks passed"
