#!/usr/bin/env bash
# Real-stack end-to-end test of quorvantil-agent.
#
#   tests/e2e/stack/run_stack.sh <agent-binary>
#
# Starts, on free loopback ports inside one temporary directory:
#   - a private nginx (Debian nginx + ModSecurity connector + OWASP CRS in
#     blocking mode) built from the operator kit's snippets in deploy/: the
#     access log format, the ModSecurity switch, the audit settings and the
#     example site, plus a second site with a proxy cache and a location
#     proxying to a dead port, two back ends, stub_status and health pages;
#   - quorvantil-agent on the test GeoIP databases, with nginx.binary pointing
#     at a wrapper that drives the private nginx, supervising
#     prometheus-nginx-exporter with an argument file derived from the kit's;
#   - a Prometheus server scraping the agent every second.
# Sends a fixed traffic mix with curl, then checks the agent's JSON API and
# /metrics against numbers computed with jq straight from the raw logs, lints
# /metrics with promtool, queries Prometheus, and drives safe reloads and
# rollbacks of the generated configuration.
#
# Prints one "ok:" or "FAIL:" line per check and finally
# "stack: N passed, M failed"; exits 1 when a check failed, 0 otherwise.
# Everything started here is stopped on exit, pass or fail.
# KEEP_STACK_DIR=1 keeps the temporary directory for inspection.

set -u
set -o pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <agent-binary>" >&2
  exit 2
fi
agent=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
geo=$repo/tests/fixtures/geo
# shellcheck source=stack.sh
. "$here/stack.sh"

# shellcheck source=checks.sh
. "$here/checks.sh"
note() { echo "   $*"; }

for tool in "$agent" /usr/sbin/nginx /usr/lib/nginx/modules/ngx_http_modsecurity_module.so \
            /usr/share/modsecurity-crs/rules /etc/modsecurity/crs/crs-setup.conf \
            /etc/nginx/modsecurity.conf /usr/bin/prometheus-nginx-exporter \
            /usr/bin/prometheus /usr/bin/promtool /usr/bin/mmdblookup /usr/bin/jq /usr/bin/curl \
            /usr/bin/python3 "$geo/test-city.mmdb" "$geo/test-asn.mmdb"; do
  if [ ! -e "$tool" ]; then
    echo "stack: missing $tool (run scripts/setup)" >&2
    echo "stack: 0 passed, 1 failed"
    exit 1
  fi
done

T=$(mktemp -d /tmp/qv-stack.XXXXXX)
agent_pid="" prom_pid=""

cleanup() {
  local rc=$?
  stack_stop_group "$agent_pid"
  stack_stop_group "$prom_pid"
  stack_stop
  if [ "${KEEP_STACK_DIR:-0}" = 1 ]; then
    echo "stack: kept $T" >&2
  else
    rm -rf "$T"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

finish() { checks_finish stack; }
abort() {  # a step everything after depends on failed
  fail "$*"
  for f in "$T/logs/error.log" "$T/agent.log"; do
    [ -s "$f" ] && { echo "--- $f (tail)"; tail -n 20 "$f"; }
  done
  finish
}

# --- the private nginx ---------------------------------------------------------
mkdir -p "$T/agent/state" "$T/agent/snapshots" "$T/agent/db" "$T/prom"
stack_ports
stack_configure "$T" || abort "could not configure the private nginx"
# An operator's own rule holding id 99001, inside the agent's exclusion id
# range: the exclusion that gets that id fails nginx's test.
printf 'SecRule REQUEST_URI "@streq /operator-rule" "id:99001,phase:1,pass,nolog"\n' > "$T/conf/operator-rules.conf"
echo "Include $T/conf/operator-rules.conf" >> "$T/conf/modsecurity_includes.conf"
access_log=$STACK_ACCESS_LOG
audit_log=$STACK_AUDIT_LOG
stack_start 2>"$T/stack-start.err" || abort "$(cat "$T/stack-start.err")"
pass "nginx -t accepts the kit's log format, ModSecurity and audit settings, example site and CRS"
stack_wait_http "http://127.0.0.1:$P_GEN/" || abort "generated server did not start"
pass "private nginx with ModSecurity is up"

# --- the agent ---------------------------------------------------------------
stack_agent_settings "$T/quorvantil.yaml" "" "geoip:
  enabled: true
  database: $geo/test-city.mmdb
  asnDatabase: $geo/test-asn.mmdb
  lookupBinary: /usr/bin/mmdblookup
  cacheSize: 256" 2>"$T/settings.err" || abort "$(cat "$T/settings.err")"

if out=$("$agent" check-config --config "$T/quorvantil.yaml" 2>&1); then
  pass "check-config accepts the test settings"
else
  abort "check-config: $out"
fi
setsid "$agent" run --config "$T/quorvantil.yaml" >"$T/agent.log" 2>&1 &
agent_pid=$!

A=http://127.0.0.1:$P_AGENT
API=$A/quorvantil/api/v1
stack_wait_http "$A/healthz" || abort "agent /healthz did not answer"
pass "agent /healthz answers"

ready=""
for _ in $(seq 75); do
  ready=$(curl -s -o "$T/readyz.body" -w '%{http_code}' --max-time 2 "$A/readyz")
  [ "$ready" = 200 ] && break
  sleep 0.2
done
if [ "$ready" = 200 ]; then
  pass "/readyz is 200 with nginx and the exporter up"
else
  fail "/readyz answered $ready: $(cat "$T/readyz.body" 2>/dev/null)"
fi

status=$(curl -fs "$API/status")
check_eq "stub_status poll of the private nginx is up" true "$(jq -r '.nginx.up' <<<"$status")"
check_eq "exporter supervised and running" true "$(jq -r '.exporter.running' <<<"$status")"
exp_pid=$(jq -r '.exporter.pid // 0' <<<"$status")
if [ "$exp_pid" -gt 0 ] 2>/dev/null && tr '\0' ' ' < "/proc/$exp_pid/cmdline" 2>/dev/null \
     | grep -q -- "-nginx.scrape-uri=http://127.0.0.1:$P_STATUS/nginx_status"; then
  pass "exporter child runs with the argument file's arguments"
else
  fail "exporter pid $exp_pid does not carry the argument file's arguments"
fi
exp_up=""
for _ in $(seq 25); do
  exp_up=$(curl -s --max-time 2 "http://127.0.0.1:$P_EXP/metrics" | awk '$1 == "nginx_up" {print $2}')
  [ "$exp_up" = 1 ] && break
  sleep 0.2
done
check_eq "exporter scrapes the private stub_status (nginx_up)" 1 "$exp_up"

# --- traffic -----------------------------------------------------------------
req() { stack_req "$@"; }  # req HOST CLIENT-ADDRESS PATH [curl arguments]
shop=shop.example.test api=api.example.test
# the mix stack.sh sends: ordinary pages, cache hits, 404s, 502s, attacks
stack_traffic_mix

# Wait until the agent has counted every line nginx and ModSecurity wrote.
stack_wait_counted "curl -fs $API/status"
check_eq "access events counted = lines in the access log" "$STACK_WANT_ACCESS" "$STACK_GOT_ACCESS"
check_eq "WAF events counted = transactions in the audit log" "$STACK_WANT_AUDIT" "$STACK_GOT_AUDIT"

# --- ground truth from the raw logs ------------------------------------------
AJ=$T/access.json WJ=$T/audit.json
jq -s '.' "$access_log" > "$AJ" || abort "access log is not JSON lines"
jq -s '.' "$audit_log" > "$WJ" || abort "audit log is not JSON lines"

truth() { jq -S -c "$1" "$AJ"; }
wtruth() { jq -S -c "$1" "$WJ"; }
count_by='group_by(.) | map({key: (.[0] | tostring), value: length}) | from_entries'
# firstNonEmpty: first value that is neither empty nor "-" once trimmed
fne='def fne(a; b; c): ([a, b, c] | map(gsub("^\\s+|\\s+$"; "")) | map(select(. != "" and . != "-")) | .[0] // "");'

t_status=$(truth "map(.status) | $count_by")
t_class=$(truth "map(if .status > 0 then ((.status / 100 | floor | tostring) + \"xx\") else \"unknown\" end) | $count_by")
t_method=$(truth "map(.method | ascii_upcase | if IN(\"GET\",\"PUT\",\"HEAD\",\"POST\",\"PATCH\",\"DELETE\",\"OPTIONS\") then . elif . == \"\" then \"UNKNOWN\" else \"OTHER\" end) | $count_by")
t_server=$(truth "$fne map(fne(.server_name; .host; \"_\")) | $count_by")
t_cache=$(truth "map(.upstream_cache_status | select(. != \"\" and . != \"-\")) | $count_by")
t_errors=$(jq '[.[] | select(.status >= 400)] | length' "$AJ")
t_403=$(jq '[.[] | select(.status == 403)] | length' "$AJ")
# Countries from the test databases' ranges (fixtures/README.md), lower case.
t_country=$(truth 'map(.realip | if startswith("203.0.113.") or startswith("8.8.8.") then "us"
    elif startswith("198.51.100.") then "de" elif startswith("2001:db8:") then "jp"
    elif startswith("1.1.1.") then "au" elif startswith("127.") then "loopback"
    elif startswith("10.") then "private" else "unknown" end) | '"$count_by")

# The mix must really contain what it was built for.
for want in 200:3 403:5 404:3 502:2; do
  code=${want%%:*} min=${want##*:}
  n=$(jq --argjson c "$code" '[.[] | select(.status == $c)] | length' "$AJ")
  if [ "$n" -ge "$min" ]; then pass "nginx logged $n responses with status $code"; else fail "nginx logged only $n responses with status $code (want >= $min)"; fi
done
for cs in MISS HIT; do
  n=$(jq --arg c "$cs" '[.[] | select(.upstream_cache_status == $c)] | length' "$AJ")
  if [ "$n" -ge 1 ]; then pass "nginx logged $n cache ${cs}s"; else fail "nginx logged no cache $cs"; fi
done

http=$(curl -fs "$API/http/summary") || http='{}'
check_eq "by_status matches the access log" "$t_status" "$(jq -S -c '.by_status' <<<"$http")"
check_eq "by_status_class matches the access log" "$t_class" "$(jq -S -c '.by_status_class' <<<"$http")"
check_eq "by_method matches the access log" "$t_method" "$(jq -S -c '.by_method' <<<"$http")"
check_eq "by_server matches the access log" "$t_server" "$(jq -S -c '.by_server' <<<"$http")"
check_eq "by_cache_status matches the access log" "$t_cache" "$(jq -S -c '.by_cache_status' <<<"$http")"
check_eq "error_events = responses >= 400" "$t_errors" "$(jq -r '.error_events' <<<"$http")"
check_eq "blocked_by_waf_events = 403 responses" "$t_403" "$(jq -r '.blocked_by_waf_events' <<<"$http")"
check_eq "by_country follows the GeoIP test databases" "$t_country" "$(jq -S -c '.by_country' <<<"$http")"
t_bytes=$(jq '[.[].bytes_sent | if . < 0 then 0 else . end] | add' "$AJ")
check_eq "bytes_sent sum matches the access log" "$t_bytes" "$(jq -r '.bytes_sent' <<<"$http")"

n502=$(jq '[.[] | select(.status == 502)] | length' "$AJ")
ev=$(curl -fs "$API/http/events?status=502&limit=50") || ev='{}'
check_eq "recent events filtered by status 502" "$n502" "$(jq -r '.count' <<<"$ev")"
check_eq "502 samples carry the dead upstream address" "$n502" \
  "$(jq --arg u "127.0.0.1:$P_DEAD" '[.events[] | select(.upstream_addr == $u)] | length' <<<"$ev")"
top=$(curl -fs "$API/http/top?field=host&limit=100") || top='{}'
t_top_host=$(jq -c '[.[].host | ascii_downcase | sub(":[0-9]+$"; "")] | group_by(.) | map({key: .[0], count: length}) | sort_by(-.count, .key)' "$AJ")
check_eq "top hosts ranked as in the access log" "$t_top_host" "$(jq -c '.items' <<<"$top")"

# WAF ground truth. ModSecurity 3.0.9 writes no is_interrupted member: a
# transaction is blocked when interrupted or answered with 403.
t_waf_blocked=$(jq '[.[].transaction | select((.is_interrupted == true) or ((.response.http_code // 0) | tostring) == "403")] | length' "$WJ")
t_rules=$(wtruth "map([.transaction.messages[]?.details.ruleId | select(. != null and . != \"\")] | unique) | flatten | $count_by")
score_of='[.transaction.messages[]? | [(.message // ""), (.details.match // "")] | map([scan("(?i)total score:\\s*([0-9]+)") | .[0] | tonumber] | .[0] // 0 | select(. > 0)) | .[0] // 0] | max // 0'
t_max_score=$(jq "[.[] | $score_of] | max // 0" "$WJ")
t_score_sum=$(jq "[.[] | $score_of] | add // 0" "$WJ")
t_matches=$(jq '[.[].transaction.messages[]?] | length' "$WJ")

waf=$(curl -fs "$API/waf/summary") || waf='{}'
check_eq "blocked WAF transactions match the audit log" "$t_waf_blocked" "$(jq -r '.blocked_events' <<<"$waf")"
check_eq "blocked + detected = WAF events" "$STACK_WANT_AUDIT" "$(jq -r '.blocked_events + .detected_events' <<<"$waf")"
check_eq "by_rule matches the audit log's rule ids" "$t_rules" "$(jq -S -c '.by_rule' <<<"$waf")"
check_eq "rule message matches match the audit log" "$t_matches" "$(jq -r '.message_matches' <<<"$waf")"
check_eq "highest total score matches the audit log" "$t_max_score" \
  "$(jq -r '[.by_anomaly_score | keys[] | tonumber] | max // 0' <<<"$waf")"
check_eq "anomaly score sum matches the audit log" "$t_score_sum" "$(jq -r '.anomaly_score_sum' <<<"$waf")"
if [ "$t_max_score" -ge 5 ]; then pass "CRS scored the attacks (highest total $t_max_score)"; else fail "no CRS total score found in the audit log"; fi
for cat in sqli xss lfi rce scanner; do
  n=$(jq -r --arg c "$cat" '.by_category[$c] // 0' <<<"$waf")
  if [ "$n" -ge 1 ]; then pass "WAF category $cat seen ($n)"; else fail "WAF category $cat not counted"; fi
done
joined=$(jq -n --slurpfile a "$AJ" --slurpfile w "$WJ" \
  '($a[0] | map(.request_id)) as $ids | [$w[0][].transaction.unique_id | select(IN($ids[]) | not)] | length')
check_eq "every audit transaction's unique_id is an access request_id" 0 "$joined"
wev=$(curl -fs "$API/waf/events?action=blocked&category=sqli&limit=100") || wev='{}'
t_sqli_blocked=$(jq '[.[] | select(
    ((.transaction.is_interrupted == true) or ((.transaction.response.http_code // 0) | tostring) == "403")
    and ([.transaction.messages[]? | ((.details.ruleId // "") | startswith("942")) or ((.details.tags // []) | index("attack-sqli") != null)] | any))] | length' "$WJ")
check_eq "blocked SQL injection events listed" "$t_sqli_blocked" "$(jq -r '.count' <<<"$wev")"
wev_geo=$(jq -r '[.events[] | select(.client_ip == "203.0.113.66")][0].geo.country_code // "none"' <<<"$wev")
check_eq "WAF event of 203.0.113.66 enriched with its country" US "$wev_geo"
score=$(curl -fs "$API/security/score") || score='{}'
check_eq "security signals list the attack categories seen" '["sqli","xss","rce","scanner"]' "$(jq -c '.signals' <<<"$score")"

# Zone labels and autonomous systems of the same traffic.
t_location=$(truth "$fne map(fne(.location_name; \"\"; \"unknown\")) | $count_by")
t_site=$(truth "$fne map(fne(.site_name; \"\"; \"unknown\")) | $count_by")
check_eq "by_location matches the access log" "$t_location" "$(jq -S -c '.by_location' <<<"$http")"
check_eq "by_site matches the access log" "$t_site" "$(jq -S -c '.by_site' <<<"$http")"
# ASNs from the test databases' ranges; addresses outside them are not counted.
t_asn=$(truth 'map(.realip
    | if startswith("203.0.113.") then (if (ltrimstr("203.0.113.") | tonumber) < 128 then "64496" else "64499" end)
      elif startswith("198.51.100.") then "64497" elif startswith("2001:db8:1:") then "4200000001"
      elif startswith("2001:db8:") then "64498" elif startswith("8.8.8.") then "15169"
      elif startswith("1.1.1.") then "13335" else empty end) | '"$count_by")
check_eq "by_asn follows the GeoIP test databases" "$t_asn" "$(jq -S -c '.by_asn' <<<"$http")"
t_waf_status=$(wtruth "map(.transaction.response.http_code // 0 | tostring | select(. != \"0\")) | $count_by")
check_eq "WAF by_status matches the audit log" "$t_waf_status" "$(jq -S -c '.by_status' <<<"$waf")"

# A replay over the API rebuilds the same numbers from the files.
rep=$(curl -s --max-time 60 -X POST "$API/telemetry/replay") || rep='{}'
check_eq "API replay reads every access line" "$STACK_WANT_ACCESS" "$(jq -r '.replay.access_events' <<<"$rep")"
check_eq "API replay reads every audit line" "$STACK_WANT_AUDIT" "$(jq -r '.replay.audit_events' <<<"$rep")"
check_eq "API replay rejects no line" "0 0" "$(jq -r '"\(.replay.access_errors) \(.replay.audit_errors)"' <<<"$rep")"
check_eq "after the replay by_status still matches" "$t_status" "$(jq -S -c '.status.http.by_status' <<<"$rep")"
check_eq "after the replay by_rule still matches" "$t_rules" "$(jq -S -c '.status.waf.by_rule' <<<"$rep")"
check_eq "after the replay the agent is healthy" healthy "$(jq -r '.status.health' <<<"$rep")"

# --- /metrics ----------------------------------------------------------------
curl -fs "$A/metrics" > "$T/metrics.txt" || fail "/metrics did not answer"
lint=$(promtool check metrics < "$T/metrics.txt" 2>&1)
if grep -qi 'parsing error\|error while linting' <<<"$lint"; then
  fail "promtool cannot parse /metrics: $(head -n 3 <<<"$lint")"
else
  pass "promtool parses /metrics ($(grep -c . <<<"$lint") lint notes)"
fi
metric() {  # metric NAME{LABELS}: the sample's value from the scraped text
  awk -v k="$1" '$1 == k {print $2; exit}' "$T/metrics.txt"
}
check_eq "quorvantil_access_events_total" "$STACK_WANT_ACCESS" "$(metric quorvantil_access_events_total)"
check_eq "quorvantil_http_status_total{status=\"403\"}" "$t_403" "$(metric 'quorvantil_http_status_total{status="403"}')"
check_eq "quorvantil_http_status_total{status=\"502\"}" "$n502" "$(metric 'quorvantil_http_status_total{status="502"}')"
check_eq "quorvantil_waf_events_total" "$STACK_WANT_AUDIT" "$(metric quorvantil_waf_events_total)"
check_eq "quorvantil_waf_blocked_total" "$t_waf_blocked" "$(metric quorvantil_waf_blocked_total)"
series_sum=$(awk '$1 ~ /^quorvantil_http_requests_total\{/ {s += $2} END {print s + 0}' "$T/metrics.txt")
check_eq "per-series request counters add up to the access events" "$STACK_WANT_ACCESS" "$series_sum"
check_eq "request duration histogram counts every access event" "$STACK_WANT_ACCESS" \
  "$(metric quorvantil_http_request_duration_seconds_count)"

# --- a real Prometheus scrapes the agent --------------------------------------
cat > "$T/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: quorvantil
    static_configs:
      - targets: ["127.0.0.1:$P_AGENT"]
EOF
setsid prometheus --config.file="$T/prometheus.yml" --storage.tsdb.path="$T/prom" \
  --web.listen-address="127.0.0.1:$P_PROM" >"$T/prometheus.log" 2>&1 &
prom_pid=$!
promq() {  # promq QUERY: the first result's value, or empty
  curl -s --max-time 2 -G "http://127.0.0.1:$P_PROM/api/v1/query" --data-urlencode "query=$1" \
    | jq -r '.data.result[0].value[1] // empty' 2>/dev/null
}
p403="" pwaf=""
for _ in $(seq 100); do
  p403=$(promq 'quorvantil_http_status_total{job="quorvantil",status="403"}')
  pwaf=$(promq 'quorvantil_waf_rule_matches_total{job="quorvantil",rule_id="949110"}')
  [ -n "$p403" ] && [ -n "$pwaf" ] && break
  sleep 0.2
done
check_eq "Prometheus stored the 403 access series" "$t_403" "$p403"
t_949110=$(jq -r '.by_rule["949110"] // 0' <<<"$waf")
check_eq "Prometheus stored the WAF rule 949110 series" "$(jq -r '.["949110"] // 0' <<<"$t_rules")" "${pwaf:-missing}"
[ "$t_949110" -ge 1 ] && pass "inbound anomaly rule 949110 fired $t_949110 times" || fail "rule 949110 never fired"

# --- safe reload, broken reload, rollback ------------------------------------
gen_body() { curl -s --max-time 2 "http://127.0.0.1:$P_GEN/"; }
set_generation() {
  printf 'server { listen 127.0.0.1:%s; access_log off; default_type text/plain; location / { return 200 "%s\\n"; } }\n' \
    "$P_GEN" "$1" > "$T/generated/00-generated.conf"
}
post() { curl -s --max-time 60 -X POST "$@"; }

set_generation generation-2
r=$(post "$API/config/reload")
check_eq "safe reload of a good change: ok" true "$(jq -r '.ok' <<<"$r")"
snap_good=$(jq -r '.snapshot // empty' <<<"$r")
if [ -n "$snap_good" ] && [ -f "$snap_good/00-generated.conf" ] && grep -q generation-2 "$snap_good/00-generated.conf"; then
  pass "reload snapshot holds the applied generated configuration"
else
  fail "reload snapshot missing or wrong: $r"
fi
body=""
for _ in $(seq 25); do body=$(gen_body); [ "$body" = generation-2 ] && break; sleep 0.2; done
check_eq "nginx serves the reloaded generation" generation-2 "$body"

sleep 1.1   # snapshot names carry whole seconds
echo 'quorvantil_no_such_directive on;' > "$T/generated/00-generated.conf"
r=$(post "$API/config/reload")
check_eq "safe reload of a broken change: not ok" false "$(jq -r '.ok' <<<"$r")"
if jq -e '(.error // "") != "" and (.rolled_back // false) == false and (.snapshot // "") != ""' <<<"$r" >/dev/null \
   && grep -q 'unknown directive' <<<"$(jq -r '.output // ""' <<<"$r")"; then
  pass "broken reload reports nginx's test failure with its snapshot"
else
  fail "broken reload result: $r"
fi
check_eq "nginx untouched by the broken reload" generation-2 "$(gen_body)"
stack_wait_http "http://127.0.0.1:$P_HEALTH/healthz" 5 && pass "nginx health page still answers" || fail "nginx health page gone"

sleep 1.1
set_generation generation-3
r=$(post "$API/config/reload")
check_eq "safe reload after the broken change: ok" true "$(jq -r '.ok' <<<"$r")"
for _ in $(seq 25); do body=$(gen_body); [ "$body" = generation-3 ] && break; sleep 0.2; done
check_eq "nginx serves generation 3" generation-3 "$body"

snaps=$(curl -fs "$API/config/snapshots") || snaps='{}'
check_eq "three snapshots listed" 3 "$(jq -r '.count' <<<"$snaps")"
good_name=$(basename "${snap_good:-none}")
check_eq "oldest snapshot is the first reload's" "$good_name" "$(jq -r '.snapshots[0].name' <<<"$snaps")"

r=$(post "$API/config/rollback" -H 'Content-Type: application/json' -d "{\"snapshot\":\"$good_name\"}")
check_eq "rollback to the first snapshot: ok" true "$(jq -r '.ok' <<<"$r")"
check_eq "rollback reports rolled_back" true "$(jq -r '.rolled_back // false' <<<"$r")"
for _ in $(seq 25); do body=$(gen_body); [ "$body" = generation-2 ] && break; sleep 0.2; done
check_eq "nginx serves the rolled-back generation" generation-2 "$body"
if [ -e "$T/generated/.snapshot.json" ]; then fail "restored generated dir holds .snapshot.json"; else pass "restored generated dir holds no .snapshot.json"; fi
[ -e "$T/generated.rollback-tmp" ] && fail "rollback left its backup directory" || pass "rollback removed its backup directory"

broken_name=$(jq -r '.snapshots[1].name' <<<"$snaps")
r=$(post "$API/config/rollback?snapshot=$broken_name")
check_eq "rollback to the broken snapshot: not ok" false "$(jq -r '.ok' <<<"$r")"
check_eq "nginx keeps serving after the refused rollback" generation-2 "$(gen_body)"
r=$(post "$API/config/rollback?snapshot=..%2Fgenerated")
check_eq "rollback to a path outside the snapshots is refused" "snapshot not found: ../generated" "$(jq -r '.error' <<<"$r")"

rt=$(curl -fs "$API/status" | jq -c '.runtime | {reloads, reload_failures, rollbacks, rollback_failures}')
check_eq "reload and rollback outcomes counted" '{"reloads":2,"reload_failures":1,"rollbacks":1,"rollback_failures":2}' "$rt"

# --- WAF triage: from a false positive to its exclusion ------------------------
# The refused rollback left the broken snapshot in the generated directory;
# the configuration nginx serves goes back first.
set_generation generation-2
# A search for SQL-like text is blocked by 942100 on ARGS:q alone.
fp="/search?q=1%27%20OR%20%271%27%3D%271"
attack="/search?q=shoes&id=1%27%20OR%20%271%27%3D%271"
status_of() { req $shop 203.0.113.70 "$1" -o /dev/null -w '%{http_code}'; }
# The status of $2 once it is $1, else the last one seen: after a reload the
# old worker answers beside the new one for a moment.
status_becomes() {
  local got=""
  for _ in $(seq 25); do got=$(status_of "$2"); [ "$got" = "$1" ] && break; sleep 0.2; done
  echo "$got"
}
check_eq "the false positive is blocked" 403 "$(status_of "$fp")"
req $shop 203.0.113.71 "/search?comment=%3Cscript%3Ealert(1)%3C%2Fscript%3E" -o /dev/null
row_of() {  # row_of RULE TARGET: the triage entry of that rule and target on the shop's root location
  curl -fs "$API/waf/triage?rule_id=$1&site=shop&location=shop-root" \
    | jq -c --arg t "$2" '[.rows[] | select(.row.target == $t)][0] // empty'
}
fp_row="" xss_row=""
for _ in $(seq 50); do
  fp_row=$(row_of 942100 ARGS:q) xss_row=$(row_of 941100 ARGS:comment)
  [ -n "$fp_row" ] && [ -n "$xss_row" ] && break
  sleep 0.2
done
check_eq "the false positive's triage row: joined to its location, blocked once" '{"server":"shop.example.test","location":"shop-root","path_prefix":"/search","blocked":1,"detected":0}' \
  "$(jq -c '.row | {server, location, path_prefix, blocked, detected}' <<<"${fp_row:-{\}}")"
check_eq "the row's suggestion" \
  'SecRule REQUEST_FILENAME "@beginsWith /search" "id:99000,phase:1,pass,nolog,ctl:ruleRemoveTargetById=942100;ARGS:q"' \
  "$(jq -r '.suggestion.rule' <<<"${fp_row:-{\}}")"
joined=$(curl -fs "$API/waf/triage" | jq -r '.correlation.joined')
[ "${joined:-0}" -ge 2 ] && pass "WAF events joined with their access lines ($joined)" || fail "joined: $joined"

r=$(post "$API/waf/exclusions" -H 'Content-Type: application/json' -d "{\"key\":$(jq '.row.key' <<<"${fp_row:-{\}}")}")
check_eq "applying the suggestion: ok" true "$(jq -r '.result.ok' <<<"$r")"
[ "$(jq -r '.result.ok' <<<"$r")" = true ] || note "$r"
check_eq "the applied exclusion's id" 99000 "$(jq -r '.exclusion.id' <<<"$r")"
apply_snap=$(jq -r '.result.snapshot // empty' <<<"$r")
check_eq "the false positive passes" 200 "$(status_becomes 200 "$fp")"
check_eq "an attack on another parameter of the location is still blocked" 403 "$(status_of "$attack")"
check_eq "exclusions listed" '[[99000,"942100","ARGS:q","/search"]]' \
  "$(curl -fs "$API/waf/exclusions" | jq -c '[.exclusions[] | [.id, .rule_id, .target, .path]]')"

# The next exclusion gets id 99001, which the operator's rule holds: nginx's
# test refuses it and the file is put back as it was.
r=$(post "$API/waf/exclusions" -H 'Content-Type: application/json' -d "{\"key\":$(jq '.row.key' <<<"${xss_row:-{\}}")}")
check_eq "an exclusion nginx refuses: not ok, restored" 'false true' "$(jq -r '"\(.result.ok) \(.result.rolled_back // false)"' <<<"$r")"
check_eq "exclusions after the refused one" 1 "$(curl -fs "$API/waf/exclusions" | jq -r '.count')"
check_eq "the false positive still passes" 200 "$(status_of "$fp")"

# A rollback to the snapshot taken before the exclusion undoes it.
r=$(post "$API/config/rollback?snapshot=$(basename "${apply_snap:-none}")")
check_eq "rollback to before the exclusion: ok" true "$(jq -r '.ok' <<<"$r")"
check_eq "exclusions after the rollback" 0 "$(curl -fs "$API/waf/exclusions" | jq -r '.count')"
check_eq "the false positive is blocked again" 403 "$(status_becomes 403 "$fp")"

# Applied again and removed through the same safe path.
r=$(post "$API/waf/exclusions" -H 'Content-Type: application/json' -d "{\"key\":$(jq '.row.key' <<<"${fp_row:-{\}}")}")
check_eq "applying it again: ok" true "$(jq -r '.result.ok' <<<"$r")"
check_eq "the false positive passes again" 200 "$(status_becomes 200 "$fp")"
r=$(post "$API/waf/exclusions" -H 'Content-Type: application/json' -d '{"remove":99000}')
check_eq "removing it: ok" true "$(jq -r '.result.ok' <<<"$r")"
check_eq "the false positive is blocked once more" 403 "$(status_becomes 403 "$fp")"
check_eq "a change from another origin is refused" 403 "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Origin: http://evil.example' -d '{"remove":99000}' "$API/waf/exclusions")"

code=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $shop" "http://127.0.0.1:$P_SITE/")
check_eq "nginx still serves the shop site" 200 "$code"
stack_alive "$agent_pid" && pass "agent still running" || fail "agent exited: $(tail -n 5 "$T/agent.log")"

finish
