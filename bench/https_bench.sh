#!/usr/bin/env bash
# HTTPS throughput and the cost of basic authentication, in one run:
#   1. wrk over HTTPS with keep-alive against the agent's /healthz and against
#      a private nginx answering "return 200" over TLS with the same
#      certificate, in alternating rounds (the medians and their ratio);
#   2. one scraper fetching /metrics on a keep-alive HTTPS connection from an
#      agent with basic authentication (bcrypt cost 10, the credential
#      remembered after the first scrape) and from one without, the same
#      way: the latency each adds, and what the first scrape with a password
#      costs.
#
# Usage: bench/https_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#   BUILD_DIR  build directory holding quorvantil-agent (default: build)
#   SECONDS    duration of each wrk run (default: 10)
#   ROUNDS     rounds of the throughput comparison (default: 3)
#
# Only 127.0.0.1 is ever targeted. The certificates (ECDSA P-256) are made
# with openssl in a temporary directory that is removed at the end, with the
# agents and nginx stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
secs=${2:-10}
rounds=${3:-3}
agent="$build/quorvantil-agent"
[ -x "$agent" ] || { echo "missing $agent" >&2; exit 2; }
for tool in wrk openssl curl python3 /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

tmp=$(mktemp -d /tmp/qv-https-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_https() {  # url seconds
  local end=$((SECONDS + $2))
  until curl -fs --cacert "$tmp/ca.pem" -o /dev/null "$1"; do
    [ $SECONDS -lt $end ] || { echo "no answer from $1" >&2; return 1; }
    sleep 0.2
  done
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
  -subj /CN=bench-ca -days 2 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/server.key" -out "$tmp/server.csr" \
  -subj /CN=localhost 2>/dev/null
echo "subjectAltName=IP:127.0.0.1,DNS:localhost" > "$tmp/san.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/san.ext" -out "$tmp/server.pem" 2>/dev/null

password=bench-scrape-password
hash=$(python3 -c 'import ctypes, sys; c = ctypes.CDLL("libcrypt.so.1"); c.crypt_gensalt.restype = c.crypt.restype = ctypes.c_char_p
c.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
c.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
print(c.crypt(sys.argv[1].encode(), c.crypt_gensalt(b"$2b$", 10, None, 0)).decode())' "$password")
auth="Authorization: Basic $(printf 'prometheus:%s' "$password" | base64 -w0)"

printf 'tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n' > "$tmp/web-tls.yml"
{ cat "$tmp/web-tls.yml"; printf "basic_auth_users:\n  prometheus: '%s'\n" "$hash"; } > "$tmp/web-auth.yml"

start_agent() {  # name web-config port
  local d=$tmp/$1 dead
  dead=$(free_port)
  mkdir -p "$d"
  cat > "$d/agent.yaml" <<YAML
server:
  listenAddress: 127.0.0.1:$3
  webConfigFile: $2
nginx:
  binary: $d/no-nginx
  statusUrl: http://127.0.0.1:$dead/nginx_status
  healthUrl: http://127.0.0.1:$dead/healthz
  generatedDir: $d/generated
  sitesDir: $d/sites.d
  upstreamsDir: $d/upstreams.d
  policiesDir: $d/policies.d
  templatesDir: $d/templates
telemetry:
  accessLogPath: $d/access.jsonl
  stateDir: $d/state
waf:
  auditLogPath: $d/audit.jsonl
storage:
  databasePath: $d/db/quorvantil.db
  snapshotsDir: $d/snapshots
agent:
  healthChecksEnabled: false
geoip:
  enabled: false
YAML
  "$agent" run --config "$d/agent.yaml" --no-exporter 2>"$d/stderr" &
  pids+=($!)
}

tls_port=$(free_port) auth_port=$(free_port) nginx_port=$(free_port)
start_agent tls "$tmp/web-tls.yml" "$tls_port"
start_agent auth "$tmp/web-auth.yml" "$auth_port"
mkdir -p "$tmp/nginx"
cat > "$tmp/nginx/nginx.conf" <<NGINX
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $tmp/server.pem;
    ssl_certificate_key $tmp/server.key;
    location / { default_type text/plain; return 200 "ok\n"; }
  }
}
NGINX
/usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
wait_https "https://127.0.0.1:$tls_port/healthz" 30
wait_https "https://127.0.0.1:$auth_port/healthz" 30
wait_https "https://127.0.0.1:$nginx_port/" 30

echo "== wrk over HTTPS: 2 threads, 64 keep-alive connections, ${secs}s each, $rounds rounds"
declare -a rps_nginx=() rps_agent=()
wrk_rps() {  # url [header]: requests per second; fails on errors
  local out
  if [ $# -gt 1 ]; then out=$(wrk -t2 -c64 -d"${secs}s" --timeout 10s -H "$2" "$1"); else out=$(wrk -t2 -c64 -d"${secs}s" --timeout 10s "$1"); fi
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "wrk $1: $(grep -E 'Non-2xx|Socket errors' <<<"$out")" >&2; fi
  awk '/^Requests\/sec/ {print $2}' <<<"$out"
}
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    n=$(wrk_rps "https://127.0.0.1:$nginx_port/"); a=$(wrk_rps "https://127.0.0.1:$tls_port/healthz")
  else
    a=$(wrk_rps "https://127.0.0.1:$tls_port/healthz"); n=$(wrk_rps "https://127.0.0.1:$nginx_port/")
  fi
  rps_nginx+=("$n") rps_agent+=("$a")
  printf "round %d: nginx %10s req/s   agent /healthz %10s req/s\n" "$r" "$n" "$a"
done
python3 - "${rps_nginx[*]}" "${rps_agent[*]}" <<'PY'
import statistics, sys
n = statistics.median(map(float, sys.argv[1].split()))
a = statistics.median(map(float, sys.argv[2].split()))
print(f"median: nginx {n:.0f} req/s, agent /healthz {a:.0f} req/s")
print(f"ratio agent /healthz / nginx over HTTPS = {a / n:.2f}")
PY

echo "== one scraper, /metrics on a keep-alive HTTPS connection, ${secs}s each"
first=$(curl -s --cacert "$tmp/ca.pem" -H "$auth" -o /dev/null -w '%{http_code} %{time_total}' \
  "https://127.0.0.1:$auth_port/metrics")
curl -s --cacert "$tmp/ca.pem" -o /dev/null "https://127.0.0.1:$tls_port/metrics"
again=$(curl -s --cacert "$tmp/ca.pem" -H "$auth" -o /dev/null -w '%{http_code} %{time_total}' \
  "https://127.0.0.1:$auth_port/metrics")
echo "first scrape with the password (bcrypt cost 10): ${first#* }s (status ${first%% *}); a new connection after it: ${again#* }s"
python3 - "$tmp/ca.pem" "$tls_port" "$auth_port" "$auth" "$secs" <<'PY'
import http.client, ssl, statistics, sys, time
ca, plain_port, auth_port, auth, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
name, value = auth.split(": ", 1)
ctx = ssl.create_default_context(cafile=ca)

def scrape(port, headers, seconds):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.perf_counter()
        conn.request("GET", "/metrics", headers=headers)
        r = conn.getresponse()
        r.read()
        times.append(time.perf_counter() - t)
        assert r.status == 200, r.status
    conn.close()
    return times

# Alternating halves, so drift favours neither.
plain, authed = [], []
for i in range(4):
    plain += scrape(plain_port, {}, secs / 4)
    authed += scrape(auth_port, {name: value}, secs / 4)
p50p, p50a = statistics.median(plain), statistics.median(authed)
p90p = statistics.quantiles(plain, n=10)[-1]
p90a = statistics.quantiles(authed, n=10)[-1]
print(f"without password: {len(plain)} scrapes, median {p50p * 1e3:.3f} ms, p90 {p90p * 1e3:.3f} ms")
print(f"with password:    {len(authed)} scrapes, median {p50a * 1e3:.3f} ms, p90 {p90a * 1e3:.3f} ms")
print(f"basic authentication adds {(p50a - p50p) * 1e3:+.3f} ms per scrape at the median ({(p90a - p90p) * 1e3:+.3f} ms at p90)")
PY
