#!/usr/bin/env bash
# HTTP throughput of the agent's API next to a private nginx, both on
# 127.0.0.1, measured with wrk in one run with the same settings, plus the
# access tailer's lag while a writer appends lines and wrk hammers /metrics.
#
# Usage: bench/http_bench.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  build directory holding quorvantil-agent and bench_gen_logs
#              (default: build)
#   SECONDS    duration of each wrk run (default: 10)
# Environment: QV_BENCH_ACCESS / QV_BENCH_AUDIT (lines of the replayed logs,
# default 1000000 / 100000), QV_BENCH_RATE (appended lines per second during
# the tailer run, default 20000).
#
# GeoIP is switched off: the generated logs hold many distinct public
# addresses and each new one costs several runs of the lookup program, which
# would turn the start-up replay into a GeoIP benchmark.
#
# Only 127.0.0.1 is ever targeted. Everything lives in a temporary directory
# that is removed at the end, with the agent and nginx stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
secs=${2:-10}
access_lines=${QV_BENCH_ACCESS:-1000000}
audit_lines=${QV_BENCH_AUDIT:-100000}
rate=${QV_BENCH_RATE:-20000}
agent="$build/quorvantil-agent"
gen="$build/bench_gen_logs"
[ -x "$gen" ] || gen="$build/bench/bench_gen_logs"
for tool in "$agent" "$gen"; do
  [ -x "$tool" ] || { echo "missing $tool (build with -DQV_BENCH=ON)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }

tmp=$(mktemp -d /tmp/qv-http-bench.XXXXXX)
agent_pid="" nginx_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_http() {  # url seconds
  local end=$((SECONDS + $2))
  until curl -fs -o /dev/null "$1"; do
    [ $SECONDS -lt $end ] || { echo "no answer from $1" >&2; return 1; }
    sleep 0.2
  done
}

agent_port=$(free_port)
nginx_port=$(free_port)
dead_port=$(free_port)
mkdir -p "$tmp/logs" "$tmp/nginx"

echo "== generating $access_lines access and $audit_lines audit lines"
"$gen" --access "$access_lines" --audit "$audit_lines" --out "$tmp/logs"
ls -l "$tmp/logs"

cat > "$tmp/agent.yaml" <<YAML
server:
  listenAddress: 127.0.0.1:$agent_port
nginx:
  binary: $tmp/no-nginx
  statusUrl: http://127.0.0.1:$dead_port/nginx_status
  healthUrl: http://127.0.0.1:$dead_port/healthz
  generatedDir: $tmp/generated
  sitesDir: $tmp/sites.d
  upstreamsDir: $tmp/upstreams.d
  policiesDir: $tmp/policies.d
  templatesDir: $tmp/templates
telemetry:
  accessLogPath: $tmp/logs/access.jsonl
  stateDir: $tmp/state
waf:
  auditLogPath: $tmp/logs/audit.jsonl
storage:
  databasePath: $tmp/db/quorvantil.db
  snapshotsDir: $tmp/snapshots
agent:
  pollIntervalSeconds: 5
  healthChecksEnabled: false
geoip:
  enabled: false
YAML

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
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "ok\n"; }
  }
}
NGINX
/usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!

echo "== starting the agent with a start-up replay"
t0=$(date +%s.%N)
"$agent" run --config "$tmp/agent.yaml" --no-exporter --replay-logs 2>"$tmp/agent.stderr" &
agent_pid=$!
wait_http "http://127.0.0.1:$agent_port/healthz" 900
t1=$(date +%s.%N)
wait_http "http://127.0.0.1:$nginx_port/" 20
events=$(curl -fs "http://127.0.0.1:$agent_port/quorvantil/api/v1/status" |
  python3 -c 'import json,sys; d=json.load(sys.stdin)["logs"]; print(d["access"]["events"], d["modsecurity_audit"]["events"])')
printf "replay before listening: %.1f s, events recorded (access audit): %s\n" "$(python3 -c "print($t1 - $t0)")" "$events"
metrics_bytes=$(curl -fs "http://127.0.0.1:$agent_port/metrics" | wc -c)
echo "/metrics size: $metrics_bytes bytes"

declare -A rps p99
run_wrk() {  # name url
  local out
  out=$(wrk -t2 -c64 -d"${secs}s" --timeout 30s --latency "$2")
  rps[$1]=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99[$1]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  local errors
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" || true)
  printf "%-10s %12s req/s   p99 %-10s %s\n" "$1" "${rps[$1]}" "${p99[$1]}" "$errors"
}

echo "== wrk: 2 threads, 64 keep-alive connections, ${secs}s each"
run_wrk nginx "http://127.0.0.1:$nginx_port/"
run_wrk healthz "http://127.0.0.1:$agent_port/healthz"
run_wrk status "http://127.0.0.1:$agent_port/quorvantil/api/v1/status"
run_wrk metrics "http://127.0.0.1:$agent_port/metrics"
# The exposition of a 1M-line state is tens of MB; one client fetching it in
# a loop shows the per-request cost (wrk finishes none of these within its
# run when 64 connections ask at once).
python3 - "http://127.0.0.1:$agent_port/metrics" "$secs" <<'PY'
import sys, time, urllib.request
url, secs = sys.argv[1], float(sys.argv[2])
times, size = [], 0
end = time.monotonic() + secs
while time.monotonic() < end:
    t = time.monotonic()
    with urllib.request.urlopen(url, timeout=60) as r:
        size = len(r.read())
    times.append(time.monotonic() - t)
times.sort()
print(f"metrics-1c {len(times) / sum(times):12.2f} req/s   median {times[len(times) // 2] * 1000:.0f}ms   "
      f"max {times[-1] * 1000:.0f}ms   ({size} bytes, 1 client)")
PY
python3 - "${rps[healthz]}" "${rps[nginx]}" "${rps[status]}" "${rps[metrics]}" <<'PY'
import sys
h, n, s, m = map(float, sys.argv[1:])
print(f"ratio /healthz : nginx = {h / n:.2f}   /status : nginx = {s / n:.3f}   /metrics : nginx = {m / n:.3f}")
PY

echo "== tailer lag: $rate lines/s appended for ${secs}s while wrk hammers /metrics"
wrk -t2 -c64 -d"$((secs + 2))s" --timeout 30s "http://127.0.0.1:$agent_port/metrics" >"$tmp/wrk-metrics.txt" &
wrk_pid=$!
python3 - "$tmp/logs/access.jsonl" "$agent_port" "$rate" "$secs" <<'PY'
import json, sys, time, urllib.request
log, port, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with open(log, "rb") as f:
    sample = [f.readline() for _ in range(1000)]
url = f"http://127.0.0.1:{port}/quorvantil/api/v1/status"
def events():
    with urllib.request.urlopen(url, timeout=30) as r:
        return json.load(r)["logs"]["access"]["events"]
base = events()
written, max_lag = 0, 0
start = time.monotonic()
tick = 0.1
per_tick = int(rate * tick)
next_sample = start
with open(log, "ab", buffering=0) as out:
    while time.monotonic() - start < secs:
        chunk = b"".join(sample[(written + i) % len(sample)] for i in range(per_tick))
        out.write(chunk)
        written += per_tick
        now = time.monotonic()
        if now >= next_sample:
            max_lag = max(max_lag, base + written - events())
            next_sample = now + 1.0
        sleep = start + (written / per_tick) * tick - time.monotonic()
        if sleep > 0:
            time.sleep(sleep)
stop = time.monotonic()
achieved = written / (stop - start)
while events() < base + written and time.monotonic() - stop < 120:
    time.sleep(0.05)
caught = time.monotonic() - stop
final = events() - base
print(f"appended {written} lines at {achieved:.0f} lines/s; recorded {final}; "
      f"max lag seen {max_lag} lines; caught up {caught:.2f} s after the writer stopped")
PY
wait "$wrk_pid" || true
awk '/^Requests\/sec/ {print "/metrics under the writer: " $2 " req/s"}' "$tmp/wrk-metrics.txt"
kill -0 "$agent_pid" && echo "agent still running: ok"
