# The ok:/FAIL: lines of an end-to-end test script. Source it, then:
#
#   pass NAME                   one check passed
#   fail WHAT                   one check failed
#   check_eq NAME EXPECTED ACTUAL
#                               passes when both are the same text
#   checks_finish PREFIX        prints "PREFIX: N passed, M failed" and exits,
#                               1 when a check failed, else 0

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
check_eq() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected $2, got $3"; fi
}
checks_finish() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ] && exit 0
  exit 1
}
