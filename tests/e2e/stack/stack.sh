# A private nginx with ModSecurity and the OWASP CRS, built from the operator
# kit in deploy/, for the real-stack test, the fixture generator and the demo.
# Source this file, then:
#
#   stack_ports                 free loopback ports for every P_* not yet set
#   stack_configure DIR         nginx configuration, logs and pages under DIR
#   stack_start                 starts nginx (its pid in STACK_NGINX_PID) and
#                               waits for its health page
#   stack_stop                  stops nginx: a graceful quit, then SIGKILL
#   stack_stop_group PID [TENTHS]
#                               SIGTERM to a process started here, up to
#                               TENTHS tenths of a second (50) for it to end,
#                               then SIGKILL to its whole process group
#   stack_req HOST CLIENT PATH [curl arguments]
#                               one request to the public sites, as CLIENT
#                               (an address, or "-" for the loopback peer)
#   stack_tls_req HOST CLIENT PATH [curl arguments]
#                               the same over TLS with HTTP/2
#   stack_traffic_mix           the real-stack test's traffic on both sites:
#                               ordinary pages from many client networks, a
#                               cache miss and hits, 404s, 502s from the dead
#                               upstream, and attacks the CRS blocks
#   stack_wait_counted STATUS-COMMAND [TRIES]
#                               waits (TRIES fifths of a second, 50) until the
#                               agent's /status, as STATUS-COMMAND prints it,
#                               counts every access line and audit transaction
#                               written; sets STACK_WANT_ACCESS, STACK_GOT_ACCESS,
#                               STACK_WANT_AUDIT and STACK_GOT_AUDIT; fails if not
#   stack_agent_settings FILE [SERVER-LINES] [MORE-YAML]
#                               settings for an agent on P_AGENT driving this
#                               nginx (its state under DIR/agent, the kit's
#                               exporter arguments in DIR/exporter.args for
#                               P_EXP and P_STATUS); SERVER-LINES go under
#                               server:, MORE-YAML at the end
#
# What nginx serves (all on 127.0.0.1):
#   P_SITE    the kit's example site shop.example.test (ModSecurity blocking),
#             api.example.test (ModSecurity blocking; a proxy cache under
#             /assets/, a dead upstream under /legacy/, a pool whose first
#             peer is dead under /retry/, a DetectionOnly policy under
#             /reports/, a back end leaking an SQL error under /debug/, a
#             plain 403 under /admin/ and a 500 under /fail/), and a default
#             server answering 404 for unknown host names;
#   P_TLS     api.example.test over TLS (HTTP/2 or HTTP/1.1), self-signed;
#   P_STATUS  stub_status at /nginx_status;  P_HEALTH  /healthz;
#   P_B1, P_B2  two back ends;  P_DEAD  nothing listens;
#   P_GEN     the server of DIR/generated/00-generated.conf.
# Client addresses reach nginx in X-Forwarded-For from 127.0.0.1 (real_ip).
#
# Needs: /usr/sbin/nginx, libnginx-mod-http-modsecurity, modsecurity-crs,
# openssl, curl, python3 (scripts/setup installs them).

STACK_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
STACK_NGINX_PID=""

stack_ports() {
  local names=(P_SITE P_TLS P_STATUS P_HEALTH P_B1 P_B2 P_DEAD P_GEN P_AGENT P_EXP P_PROM) name ports i=0
  read -r -a ports < <(python3 - <<'EOF'
import socket
socks = []
for _ in range(11):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
)
  for name in "${names[@]}"; do
    [ -n "${!name:-}" ] || printf -v "$name" '%s' "${ports[$i]}"
    i=$((i + 1))
  done
  # P_DEAD stays closed: nothing listens there.
}

stack_fail() { echo "stack: $*" >&2; return 1; }

stack_configure() {
  T=$1
  local deploy=$STACK_REPO/deploy
  mkdir -p "$T/conf" "$T/logs" "$T/tmp" "$T/cache" "$T/www/shop/static" "$T/generated"
  chmod 755 "$T"   # nginx workers run as an unprivileged user when started as root
  chmod 777 "$T/logs" "$T/tmp" "$T/cache"
  printf 'static file of the shop\n' > "$T/www/shop/static/logo.txt"
  chmod -R a+rX "$T/www" "$T/conf"
  STACK_ACCESS_LOG=$T/logs/quorvantil.access.jsonl
  STACK_AUDIT_LOG=$T/logs/modsec_audit.jsonl
  : > "$STACK_ACCESS_LOG"; : > "$STACK_AUDIT_LOG"; chmod 666 "$STACK_ACCESS_LOG" "$STACK_AUDIT_LOG"

  # Access log format: the kit's snippet, writing into DIR.
  sed "s#/var/log/nginx/quorvantil.access.jsonl#$STACK_ACCESS_LOG#" \
    "$deploy/nginx/quorvantil-log-format.conf" > "$T/conf/quorvantil-log-format.conf"
  grep -q "$STACK_ACCESS_LOG" "$T/conf/quorvantil-log-format.conf" \
    || { stack_fail "log format snippet has no access_log line to redirect"; return 1; }

  # ModSecurity: Debian's recommended settings with the engine blocking, CRS 3.3
  # with its Debian setup file, then the kit's audit settings last.
  sed -e 's/^SecRuleEngine .*/SecRuleEngine On/' \
      -e 's/^SecStatusEngine .*/SecStatusEngine Off/' \
      -e "s#^SecAuditLog .*#SecAuditLog $STACK_AUDIT_LOG#" \
      -e "s#^SecTmpDir .*#SecTmpDir $T/tmp/#" \
      -e "s#^SecDataDir .*#SecDataDir $T/tmp/#" \
      /etc/nginx/modsecurity.conf > "$T/conf/modsecurity.conf"
  cp /etc/nginx/unicode.mapping "$T/conf/unicode.mapping"
  sed "s#^SecAuditLog .*#SecAuditLog $STACK_AUDIT_LOG#" \
    "$deploy/modsecurity/quorvantil-audit.conf" > "$T/conf/quorvantil-audit.conf"
  # (ModSecurity v3 has no IncludeOptional; Debian ships both exclusion files.)
  # The agent's WAF exclusions come before the CRS rules; the file exists
  # from the start, so every snapshot of the generated directory holds it.
  mkdir -p "$T/generated/modsecurity"
  [ -e "$T/generated/modsecurity/quorvantil-exclusions.conf" ] || : > "$T/generated/modsecurity/quorvantil-exclusions.conf"
  cat > "$T/conf/modsecurity_includes.conf" <<EOF
Include $T/conf/modsecurity.conf
Include /etc/modsecurity/crs/crs-setup.conf
Include /etc/modsecurity/crs/REQUEST-900-EXCLUSION-RULES-BEFORE-CRS.conf
Include $T/generated/modsecurity/quorvantil-exclusions.conf
Include /usr/share/modsecurity-crs/rules/*.conf
Include /etc/modsecurity/crs/RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf
Include $T/conf/quorvantil-audit.conf
EOF
  sed "s#/etc/nginx/modsecurity_includes.conf#$T/conf/modsecurity_includes.conf#" \
    "$deploy/nginx/quorvantil-modsecurity.conf" > "$T/conf/quorvantil-modsecurity.conf"

  # The kit's example site on our ports: status and health pages, the shop site
  # (ModSecurity switched on where the example says) with two back-end peers.
  sed -e "s#127.0.0.1:8081#127.0.0.1:$P_STATUS#g" \
      -e "s#127.0.0.1:8080#127.0.0.1:$P_HEALTH#g" \
      -e "s#server 127.0.0.1:9000;#server 127.0.0.1:$P_B1;\n    server 127.0.0.1:$P_B2;#" \
      -e "s#^    listen 80;#    listen 127.0.0.1:$P_SITE;#" \
      -e "s#/var/www/shop#$T/www/shop#" \
      -e "s@^    \#   include /usr/share/quorvantil-agent/nginx/quorvantil-modsecurity.conf;@    include $T/conf/quorvantil-modsecurity.conf;@" \
      "$deploy/nginx/quorvantil-site.example.conf" > "$T/conf/site.conf"
  grep -q "include $T/conf/quorvantil-modsecurity.conf;" "$T/conf/site.conf" \
    || { stack_fail "example site: could not switch ModSecurity on"; return 1; }
  grep -q "listen 127.0.0.1:$P_SITE;" "$T/conf/site.conf" \
    || { stack_fail "example site: no public listen line"; return 1; }

  cat > "$T/conf/backends.conf" <<EOF
# Two back ends; they log nothing themselves.
server {
    listen 127.0.0.1:$P_B1;
    access_log off;
    default_type text/plain;
    location /missing { return 404 "no such page\n"; }
    location /debug/ { return 200 "You have an error in your SQL syntax; check the manual that corresponds to your MySQL server version for the right syntax to use near '1'' at line 1\n"; }
    location /fail/ { return 500 "internal error\n"; }
    location / { return 200 "backend-a \$uri\n"; }
}
server {
    listen 127.0.0.1:$P_B2;
    access_log off;
    default_type text/plain;
    location /missing { return 404 "no such page\n"; }
    location / { return 200 "backend-b \$uri\n"; }
}
EOF

  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=api.example.test" \
    -keyout "$T/conf/tls.key" -out "$T/conf/tls.crt" >/dev/null 2>&1 \
    || { stack_fail "openssl could not make the TLS test certificate"; return 1; }

  cat > "$T/conf/api.conf" <<EOF
upstream dead_pool {
    server 127.0.0.1:$P_DEAD;
}
# The first peer is dead and never marked down, so every request through it is
# retried on the second one (two addresses and statuses in the access log).
upstream retry_pool {
    server 127.0.0.1:$P_DEAD max_fails=0;
    server 127.0.0.1:$P_B1 max_fails=0;
}
proxy_cache_path $T/cache levels=1 keys_zone=qv_cache:1m max_size=16m inactive=10m use_temp_path=off;

# Unknown host names: 404 without a back end.
server {
    listen 127.0.0.1:$P_SITE default_server;
    server_name _;
    default_type text/plain;
    location / { return 404 "unknown site\n"; }
}

server {
    listen 127.0.0.1:$P_SITE;
    listen 127.0.0.1:$P_TLS ssl http2;
    ssl_certificate     $T/conf/tls.crt;
    ssl_certificate_key $T/conf/tls.key;
    server_name api.example.test;
    include $T/conf/quorvantil-modsecurity.conf;
    set \$site_name   "api";
    set \$policy_name "waf-block";

    location / {
        set \$location_name "api-root";
        set \$route_name    "api-root";
        set \$upstream_name "app_pool";
        proxy_pass http://app_pool;
        proxy_set_header Host \$host;
    }
    location /assets/ {
        set \$location_name "api-assets";
        set \$route_name    "api-assets";
        set \$upstream_name "asset_cache";
        proxy_cache qv_cache;
        proxy_cache_valid 200 10m;
        proxy_pass http://127.0.0.1:$P_B2;
    }
    location /legacy/ {
        set \$location_name "api-legacy";
        set \$route_name    "api-legacy";
        set \$upstream_name "dead_pool";
        proxy_connect_timeout 2s;
        proxy_pass http://dead_pool;
    }
    location /retry/ {
        set \$location_name "api-retry";
        set \$route_name    "api-retry";
        set \$upstream_name "retry_pool";
        proxy_connect_timeout 2s;
        proxy_pass http://retry_pool;
    }
    location /reports/ {
        modsecurity_rules 'SecRuleEngine DetectionOnly';
        set \$policy_name   "waf-detect";
        set \$location_name "api-reports";
        set \$route_name    "api-reports";
        set \$upstream_name "app_pool";
        proxy_pass http://app_pool;
    }
    location /debug/ {
        set \$location_name "api-debug";
        set \$route_name    "api-debug";
        set \$upstream_name "debug_backend";
        proxy_pass http://127.0.0.1:$P_B1;
    }
    location /fail/ {
        set \$location_name "api-fail";
        set \$route_name    "api-fail";
        set \$upstream_name "debug_backend";
        proxy_pass http://127.0.0.1:$P_B1;
    }
    location /admin/ {
        set \$location_name "api-admin";
        set \$route_name    "api-admin";
        return 403;
    }
}
EOF

  [ -e "$T/generated/00-generated.conf" ] || cat > "$T/generated/00-generated.conf" <<EOF
server { listen 127.0.0.1:$P_GEN; access_log off; default_type text/plain; location / { return 200 "generation-1\n"; } }
EOF

  cat > "$T/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;
worker_processes 1;
pid $T/nginx.pid;
error_log $T/logs/error.log warn;
events { worker_connections 256; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    client_body_temp_path $T/tmp/client_body;
    proxy_temp_path       $T/tmp/proxy;
    fastcgi_temp_path     $T/tmp/fastcgi;
    uwsgi_temp_path       $T/tmp/uwsgi;
    scgi_temp_path        $T/tmp/scgi;

    # Clients are simulated by curl on loopback naming the real address.
    set_real_ip_from  127.0.0.1;
    real_ip_header    X-Forwarded-For;
    real_ip_recursive on;

    include $T/conf/quorvantil-log-format.conf;
    include $T/conf/backends.conf;
    include $T/conf/site.conf;
    include $T/conf/api.conf;
    include $T/generated/*.conf;
}
EOF

  # What the agent runs as nginx.binary: the private nginx with its prefix.
  cat > "$T/nginx-wrapper.sh" <<EOF
#!/bin/sh
exec /usr/sbin/nginx -p $T/ -c $T/nginx.conf -e $T/logs/error.log "\$@"
EOF
  chmod 755 "$T/nginx-wrapper.sh"
}

stack_alive() {  # a process that exists and is not a zombie
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

stack_wait_http() {  # stack_wait_http URL [tries]: until the URL answers 2xx
  local url=$1 tries=${2:-50}
  for _ in $(seq "$tries"); do
    curl -fs -o /dev/null --max-time 2 "$url" && return 0
    sleep 0.2
  done
  return 1
}

stack_wait_gone() {  # stack_wait_gone PID [TENTHS]: until the process has ended
  for _ in $(seq "${2:-50}"); do
    stack_alive "$1" || return 0
    sleep 0.1
  done
  return 1
}

stack_stop_group() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if stack_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    stack_wait_gone "$pid" "${2:-50}" || true
  fi
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

stack_start() {
  local out
  out=$("$T/nginx-wrapper.sh" -t 2>&1) || { stack_fail "nginx -t: $out"; return 1; }
  setsid "$T/nginx-wrapper.sh" -g 'daemon off;' >"$T/logs/nginx.out" 2>&1 &
  STACK_NGINX_PID=$!
  stack_wait_http "http://127.0.0.1:$P_HEALTH/healthz" \
    || { stack_fail "private nginx did not start: $(tail -n 5 "$T/logs/error.log" 2>/dev/null)"; return 1; }
}

stack_stop() {
  local pid=$STACK_NGINX_PID
  [ -n "$pid" ] || return 0
  if stack_alive "$pid"; then
    "$T/nginx-wrapper.sh" -s quit >/dev/null 2>&1 || true
    stack_wait_gone "$pid" || true
  fi
  stack_stop_group "$pid"
  STACK_NGINX_PID=""
}

# stack_curl_as BASE-URL CLIENT PATH [curl arguments]: one request, its answer dropped
stack_curl_as() {
  local base=$1 client=$2 path=$3
  shift 3
  local xff=()
  [ "$client" = - ] || xff=(-H "X-Forwarded-For: $client")
  curl -s -o /dev/null --max-time 10 "${xff[@]}" "$@" "$base$path" || true
}

stack_req() {
  local host=$1
  shift
  stack_curl_as "http://127.0.0.1:$P_SITE" "$@" -H "Host: $host"
}

stack_tls_req() {
  local host=$1
  shift
  stack_curl_as "https://$host:$P_TLS" "$@" -k --resolve "$host:$P_TLS:127.0.0.1"
}

stack_agent_settings() {
  local file=$1 server_lines=${2:-} more=${3:-}
  mkdir -p "$T/agent/state" "$T/agent/snapshots" "$T/agent/db"
  sed -e "s#127.0.0.1:9113#127.0.0.1:$P_EXP#" \
      -e "s#http://127.0.0.1:8081/nginx_status#http://127.0.0.1:$P_STATUS/nginx_status#" \
      "$STACK_REPO/deploy/exporter.args" > "$T/exporter.args"
  grep -q -- "-web.listen-address=127.0.0.1:$P_EXP" "$T/exporter.args" \
    || { stack_fail "exporter args: no listen address"; return 1; }
  {
    printf 'server:\n  listenAddress: 127.0.0.1:%s\n  publicBasePath: /quorvantil\n' "$P_AGENT"
    [ -z "$server_lines" ] || printf '%s\n' "$server_lines"
    cat <<EOF
nginx:
  binary: $T/nginx-wrapper.sh
  config: $T/nginx.conf
  statusUrl: http://127.0.0.1:$P_STATUS/nginx_status
  healthUrl: http://127.0.0.1:$P_HEALTH/healthz
  generatedDir: $T/generated
  sitesDir: $T/agent/sites.d
  policiesDir: $T/agent/policies.d
  upstreamsDir: $T/agent/upstreams.d
  templatesDir: $T/agent/templates
prometheus:
  exporterBinary: /usr/bin/prometheus-nginx-exporter
  exporterArgsFile: $T/exporter.args
telemetry:
  accessLogPath: $STACK_ACCESS_LOG
  accessLogSchema: palvex.quorvantil.access.v2
  errorLogPath: $T/logs/error.log
  stateDir: $T/agent/state
waf:
  auditLogPath: $STACK_AUDIT_LOG
storage:
  databasePath: $T/agent/db/quorvantil.db
  snapshotsDir: $T/agent/snapshots
agent:
  maxEvents: 1000
  pollIntervalSeconds: 1
  replayLogsOnStart: false
  healthChecksEnabled: false
EOF
    [ -z "$more" ] || printf '%s\n' "$more"
  } > "$file"
}

stack_traffic_mix() {
  local shop=shop.example.test api=api.example.test
  # normal requests on several host names and client networks
  stack_req $shop 203.0.113.10 /
  stack_req $shop 203.0.113.10 /products
  stack_req $shop 203.0.113.200 /products/42
  stack_req $shop 198.51.100.20 /
  stack_req $shop 198.51.100.200 /checkout -X POST -d 'item=42&qty=1'
  stack_req $shop 2001:db8::5 /
  stack_req $shop 2001:db8:1::7 /about
  stack_req $shop 8.8.8.8 /
  stack_req $shop 1.1.1.1 /static/logo.txt
  stack_req $shop 192.0.2.1 / -I
  stack_req $api 203.0.113.11 /v1/items
  stack_req $api 203.0.113.11 /v1/items -X POST -H 'Content-Type: application/json' -d '{"name":"lamp"}'
  stack_req $api 198.51.100.21 /v1/items/7 -X DELETE
  stack_req $api 10.1.2.3 /v1/items -X PUT -d 'name=desk'
  # cache: one miss, then hits
  stack_req $api 203.0.113.12 /assets/app.js
  stack_req $api 203.0.113.12 /assets/app.js
  stack_req $api 1.1.1.2 /assets/app.js
  stack_req $api 1.1.1.2 /assets/style.css
  stack_req $api 1.1.1.2 /assets/style.css
  # 404s: from a back end, from the default server, from the static root
  stack_req $shop 203.0.113.13 /missing/page
  stack_req www.unknown.test 198.51.100.22 /
  stack_req $shop 8.8.8.9 /static/nothing-here.txt
  # 502s: upstream on a dead port
  stack_req $api 203.0.113.14 /legacy/report
  stack_req $api 2001:db8::9 /legacy/export
  # attacks, blocked by CRS
  stack_req $shop 203.0.113.66 "/?id=1%27%20OR%20%271%27%3D%271"
  stack_req $shop 198.51.100.66 "/search?q=%3Cscript%3Ealert(document.cookie)%3C%2Fscript%3E"
  stack_req $shop 2001:db8::66 "/download?file=..%2F..%2F..%2F..%2Fetc%2Fpasswd"
  stack_req $shop 8.8.8.66 "/run?cmd=%3Bcat%20%2Fetc%2Fpasswd"
  stack_req $shop 1.1.1.66 / -A "Nikto/2.1.6"
  stack_req $api 203.0.113.67 /v1/login -X POST -d "user=admin%27%20OR%201%3D1--&pass=x"
  stack_req $api 198.51.100.67 "/v1/items?sort=1%20UNION%20SELECT%20password%20FROM%20users"
}

stack_wait_counted() {
  local status_cmd=$1 tries=${2:-50} summary
  sleep 0.5
  STACK_WANT_ACCESS=$(grep -c . "$STACK_ACCESS_LOG")
  STACK_WANT_AUDIT=$(grep -c . "$STACK_AUDIT_LOG")
  STACK_GOT_ACCESS=-1 STACK_GOT_AUDIT=-1
  for _ in $(seq "$tries"); do
    summary=$($status_cmd) || summary='{}'
    STACK_GOT_ACCESS=$(jq -r '.http.total_events // -1' <<<"$summary")
    STACK_GOT_AUDIT=$(jq -r '.waf.total_events // -1' <<<"$summary")
    [ "$STACK_GOT_ACCESS" = "$STACK_WANT_ACCESS" ] && [ "$STACK_GOT_AUDIT" = "$STACK_WANT_AUDIT" ] && return 0
    sleep 0.2
  done
  return 1
}
