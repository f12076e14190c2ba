#!/usr/bin/env bash
# Peer comparison: quorvantil-agent replay-logs against mtail on one access log.
#
#   bench/peer_mtail.sh <agent-binary> <bench_gen_logs-binary> [lines]
#
# Generates one access log (default 1,000,000 lines) with bench_gen_logs and
# feeds the same file, in the same run, to
#   1. quorvantil-agent replay-logs, GeoIP off;
#   2. mtail --one_shot with a program counting status, method and host and
#      keeping a request-time histogram (what mtail can do with regexes over
#      the JSON lines);
#   3. quorvantil-agent replay-logs with geoip.reader "library" on the test
#      GeoIP databases.
# For each it reports wall time, lines per second and peak RSS (GNU time -v),
# and the ratios against mtail. Each tool's own totals are checked against the
# line count so the runs did the same amount of work.
# This is a benchmark, not a test: it prints figures and exits 0 unless a tool
# fails or miscounts.

set -u
set -o pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <agent-binary> <bench_gen_logs-binary> [lines]" >&2
  exit 2
fi
agent=$(readlink -f "$1")
gen=$(readlink -f "$2")
lines=${3:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
fixtures=$repo/tests/fixtures
geo=$(cd "$fixtures/geo" && pwd) || { echo "peer_mtail: no GeoIP test databases under $fixtures/geo" >&2; exit 1; }

for tool in "$agent" "$gen" /usr/bin/mtail /usr/bin/time /usr/bin/jq; do
  [ -x "$tool" ] || { echo "peer_mtail: missing $tool (run scripts/setup)" >&2; exit 1; }
done

T=$(mktemp -d /tmp/qv-peer-mtail.XXXXXX)
trap 'rm -rf "$T"' EXIT

"$gen" --access "$lines" --audit 0 --out "$T" || { echo "peer_mtail: bench_gen_logs failed" >&2; exit 1; }
log=$T/access.jsonl
n=$(wc -l < "$log")
echo "peer_mtail: $n access lines, $(du -m "$log" | cut -f1) MiB"

settings() {  # settings FILE GEOIP-LINES...
  local file=$1
  shift
  {
    echo "telemetry:"
    echo "  accessLogPath: $log"
    echo "  stateDir: $T/state"
    echo "waf:"
    echo "  auditLogPath: $T/audit.jsonl"
    echo "agent:"
    echo "  maxEvents: 1000"
    echo "geoip:"
    for l in "$@"; do echo "  $l"; done
  } > "$file"
}
settings "$T/plain.yaml" "enabled: false"
settings "$T/geo.yaml" "enabled: true" "reader: library" \
  "database: $geo/test-city.mmdb" "asnDatabase: $geo/test-asn.mmdb"

mkdir -p "$T/progs"
cat > "$T/progs/quorvantil_access.mtail" <<'EOF'
# Counters and a latency histogram over the agent's JSON access lines.
counter mtail_http_status_total by status
counter mtail_http_method_total by method
counter mtail_http_host_requests_total by host
histogram mtail_http_request_duration_seconds buckets 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10

/"host":"(?P<host>[^"]*)".*"method":"(?P<method>[^"]*)".*"status":(?P<status>-?\d+),.*"request_time":(?P<request_time>-?\d+(\.\d+)?)/ {
  mtail_http_status_total[$status]++
  mtail_http_method_total[$method]++
  mtail_http_host_requests_total[$host]++
  mtail_http_request_duration_seconds = float($request_time)
}
EOF

# measure NAME OUTFILE COMMAND...: writes "wall_seconds max_rss_kib" to $T/NAME.fig
measure() {
  local name=$1 out=$2
  shift 2
  if ! /usr/bin/time -v -o "$T/$name.time" "$@" > "$out" 2> "$T/$name.err"; then
    echo "peer_mtail: $name failed:" >&2
    tail -n 20 "$T/$name.err" >&2
    exit 1
  fi
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + p[i]
      print s }' "$T/$name.time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$T/$name.time")
  echo "$wall $rss" > "$T/$name.fig"
}

measure agent "$T/agent.json" "$agent" replay-logs --config "$T/plain.yaml"
read -r a_wall a_rss < "$T/agent.fig"
a_events=$(jq -r '.status.http.total_events' "$T/agent.json")
[ "$a_events" = "$n" ] || { echo "peer_mtail: agent counted $a_events of $n lines" >&2; exit 1; }

measure mtail "$T/mtail.json" /usr/bin/mtail --one_shot --one_shot_format=json \
  --logtostderr --address 127.0.0.1 --port 0 --progs "$T/progs" --logs "$log"
read -r m_wall m_rss < "$T/mtail.fig"
m_events=$(jq '[.mtail_http_status_total[]?.LabelValues[]?.Value.Value] | add // 0' "$T/mtail.json" 2>/dev/null)
[ "$m_events" = "$n" ] || { echo "peer_mtail: mtail counted ${m_events:-nothing} of $n lines" >&2; head -c 600 "$T/mtail.json" >&2; exit 1; }

measure agent-geo "$T/agent-geo.json" "$agent" replay-logs --config "$T/geo.yaml"
read -r g_wall g_rss < "$T/agent-geo.fig"
g_events=$(jq -r '.status.http.total_events' "$T/agent-geo.json")
[ "$g_events" = "$n" ] || { echo "peer_mtail: agent (GeoIP library) counted $g_events of $n lines" >&2; exit 1; }
g_lookups=$(jq -r '.status.geo.lookups // 0' "$T/agent-geo.json")

report() {  # report NAME WALL RSS
  awk -v name="$1" -v w="$2" -v r="$3" -v n="$n" \
    'BEGIN { printf "%-34s %8.2f s %12.0f lines/s %8.1f MiB peak RSS\n", name, w, (w > 0 ? n / w : 0), r / 1024 }'
}
echo
report "quorvantil-agent replay-logs" "$a_wall" "$a_rss"
report "mtail --one_shot" "$m_wall" "$m_rss"
report "quorvantil-agent, GeoIP library" "$g_wall" "$g_rss"
echo "  (GeoIP library run: $g_lookups lookups reported by the resolver)"
awk -v aw="$a_wall" -v mw="$m_wall" -v gw="$g_wall" -v ar="$a_rss" -v mr="$m_rss" -v gr="$g_rss" 'BEGIN {
  printf "throughput agent/mtail:            %.2fx\n", (aw > 0 ? mw / aw : 0)
  printf "throughput agent+GeoIP/mtail:      %.2fx\n", (gw > 0 ? mw / gw : 0)
  printf "peak RSS agent/mtail:              %.2fx\n", (mr > 0 ? ar / mr : 0)
  printf "peak RSS agent+GeoIP/mtail:        %.2fx\n", (mr > 0 ? gr / mr : 0)
}'
