#!/usr/bin/env bash
# The agent's built-in dashboard in a real browser.
#
#   tests/e2e/browser/run_browser.sh <agent-binary> <output-dir>
#
# Starts, on free loopback ports inside one temporary directory, the private
# nginx with ModSecurity and the CRS (tests/e2e/stack/stack.sh) and the agent
# serving over TLS (a self-signed certificate for 127.0.0.1 made here) with
# basic authentication, supervising the exporter. Then drives Debian's
# Chromium through puppeteer-core (tests/e2e/browser/dashboard.mjs) twice:
#   - once right after the agent is ready, before any traffic: the page must
#     be readable with no data;
#   - once after a traffic mix (pages of both sites, 404s, 502s from a dead
#     upstream, attacks, and a legitimate search that the CRS blocks) has been
#     counted in full: numbers and charts against the JSON routes, the triage
#     row's exclusion applied from the page through the safe reload, the
#     nginx -t output, screenshots in <output-dir>.
#
# Prints one "ok:" or "FAIL:" line per check and finally
# "browser: N passed, M failed"; exits 1 when a check failed.
# Everything started here is stopped by its pid on exit, pass or fail.
# KEEP_BROWSER_DIR=1 keeps the temporary directory (logs, settings, snapshots).

set -u
set -o pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <agent-binary> <output-dir>" >&2
  exit 2
fi
agent=$(readlink -f "$1")
mkdir -p "$2" || exit 2
out_dir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
# shellcheck source=tests/e2e/stack/stack.sh
. "$repo/tests/e2e/stack/stack.sh"

# shellcheck source=tests/e2e/stack/checks.sh
. "$repo/tests/e2e/stack/checks.sh"
finish() { checks_finish browser; }

# Chromium and puppeteer-core are installed by scripts/setup: missing is a failure.
for tool in "$agent" /usr/sbin/nginx /usr/lib/nginx/modules/ngx_http_modsecurity_module.so \
            /usr/share/modsecurity-crs/rules /etc/nginx/modsecurity.conf \
            /usr/bin/prometheus-nginx-exporter /usr/bin/jq /usr/bin/curl /usr/bin/openssl \
            /usr/bin/python3 /usr/bin/chromium "$repo/tests/node_modules/puppeteer-core/package.json"; do
  if [ ! -e "$tool" ]; then
    fail "missing $tool (run scripts/setup)"
    finish
  fi
done
if ! command -v node >/dev/null; then
  fail "missing node (run scripts/setup)"
  finish
fi

T=$(mktemp -d /tmp/qv-browser.XXXXXX)
agent_pid=""

cleanup() {
  local rc=$?
  stack_stop_group "$agent_pid"
  stack_stop
  if [ "${KEEP_BROWSER_DIR:-0}" = 1 ]; then
    echo "browser: kept $T" >&2
  else
    rm -rf "$T"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

abort() {  # a step everything after depends on failed
  fail "$*"
  for f in "$T/logs/error.log" "$T/agent.log"; do
    [ -s "$f" ] && { echo "--- $f (tail)"; tail -n 20 "$f"; }
  done
  finish
}

# --- the private nginx -------------------------------------------------------
mkdir -p "$T/web"
stack_ports
stack_configure "$T" || abort "could not configure the private nginx"
stack_start 2>"$T/stack-start.err" || abort "$(cat "$T/stack-start.err")"
pass "private nginx with ModSecurity and the CRS is up"

# --- the agent over TLS with basic authentication -----------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$T/web/agent.key" -out "$T/web/agent.crt" >/dev/null 2>&1 \
  || abort "openssl could not make the agent's certificate"
user=operator
password=$(openssl rand -hex 12)
hash=$(python3 - "$repo/tests/e2e" "$password" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import tlskit
print(tlskit.bcrypt(sys.argv[2]))
EOF
) || abort "no bcrypt hash from libcrypt"
cat > "$T/web/web.yml" <<EOF
tls_server_config:
  cert_file: $T/web/agent.crt
  key_file: $T/web/agent.key
basic_auth_users:
  $user: '$hash'
EOF

stack_agent_settings "$T/quorvantil.yaml" "  webConfigFile: $T/web/web.yml" 2>"$T/settings.err" \
  || abort "$(cat "$T/settings.err")"

out=$("$agent" check-config --config "$T/quorvantil.yaml" 2>&1) || abort "check-config: $out"
setsid "$agent" run --config "$T/quorvantil.yaml" >"$T/agent.log" 2>&1 &
agent_pid=$!

A=https://127.0.0.1:$P_AGENT
API=$A/quorvantil/api/v1
api() { curl -fsk --max-time 10 -u "$user:$password" "$API/$1"; }
ready=""
for _ in $(seq 75); do
  ready=$(curl -sk -o "$T/readyz.body" -w '%{http_code}' --max-time 2 "$A/readyz")
  [ "$ready" = 200 ] && break
  stack_alive "$agent_pid" || break
  sleep 0.2
done
[ "$ready" = 200 ] || abort "agent /readyz answered ${ready:-nothing}: $(cat "$T/readyz.body" 2>/dev/null)"
pass "agent ready over TLS"
check_eq "the API refuses a request without the password" 401 \
  "$(curl -sk -o /dev/null -w '%{http_code}' --max-time 5 "$API/status")"

# The browser, with what it needs to know; QV_PHASE says which run it is.
export QV_URL=$A/quorvantil/ui/ QV_USER=$user QV_PASSWORD=$password QV_OUT=$out_dir
export QV_SITE=http://127.0.0.1:$P_SITE QV_SITE_HOST=shop.example.test
# A search for SQL-like text, blocked by 942100 on ARGS:q alone; once its
# exclusion is applied it passes, while the same text in another parameter
# of the location is still blocked.
export QV_FP_PATH="/search?q=1%27%20OR%20%271%27%3D%271"
export QV_ATTACK_PATH="/search?q=shoes&id=1%27%20OR%20%271%27%3D%271"
rm -f "$out_dir"/dashboard-*.png
browse() {  # browse PHASE: one run of dashboard.mjs, its ok:/FAIL: lines counted here
  local line fails=0 rc=""
  while IFS= read -r line; do
    case $line in
      ok:*) passed=$((passed + 1)); echo "$line" ;;
      FAIL:*) failed=$((failed + 1)); fails=$((fails + 1)); echo "$line" ;;
      "dashboard.mjs exit: "*) rc=${line#dashboard.mjs exit: } ;;
      *) echo "$line" ;;
    esac
  done < <(QV_PHASE=$1 timeout 150 node "$here/dashboard.mjs" 2>&1; echo "dashboard.mjs exit: $?")
  if [ "$rc" != 0 ] && [ "$fails" -eq 0 ]; then
    fail "dashboard.mjs ($1) exited with ${rc:-nothing} and reported no failure"
  fi
}

# --- no data yet -------------------------------------------------------------
pre=$(api status) || pre='{}'
echo "   before any traffic: $(jq -c '{access: .http.total_events, waf: .waf.total_events}' <<<"$pre")"
browse empty

# --- traffic -----------------------------------------------------------------
req() { stack_req "$@"; }  # req HOST CLIENT-ADDRESS PATH [curl arguments]
shop=shop.example.test
# the real-stack test's mix: ordinary pages, cache hits, 404s, 502s, attacks
stack_traffic_mix
# the false positive, from three customers
for client in 203.0.113.70 198.51.100.70 2001:db8::70; do
  req $shop "$client" "$QV_FP_PATH"
done

# Wait until the agent has counted every line nginx and ModSecurity wrote.
stack_wait_counted "api status" 75
check_eq "access events counted = lines in the access log" "$STACK_WANT_ACCESS" "$STACK_GOT_ACCESS"
check_eq "WAF events counted = transactions in the audit log" "$STACK_WANT_AUDIT" "$STACK_GOT_AUDIT"
fp_blocked=$(jq -s --arg q "$QV_FP_PATH" '[.[] | select(.request_uri == $q and .status == 403)] | length' "$STACK_ACCESS_LOG")
check_eq "nginx blocked the three false positives" 3 "$fp_blocked"
for code in 404 502; do
  n=$(jq -s --argjson c "$code" '[.[] | select(.status == $c)] | length' "$STACK_ACCESS_LOG")
  [ "$n" -ge 2 ] && pass "nginx logged $n responses with status $code" || fail "nginx logged $n responses with status $code (want >= 2)"
done

# --- the dashboard with data -------------------------------------------------
browse full

stack_alive "$agent_pid" && pass "agent still running" || fail "agent exited: $(tail -n 5 "$T/agent.log")"
finish
