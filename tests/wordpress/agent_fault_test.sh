#!/usr/bin/env bash
# Agent faults: php-fpm behind nginx with vexa in LOG mode serves a script whose every
# request makes an event. With the agent absent, with an agent that stops accepting, and
# with one that closes the connection in the middle of a frame, every request still
# answers whole and without a PHP message. The module waits at most one second for an
# agent that does not accept before it drops the event: the round's middle answer is at
# most 1.25 s slower than the healthy round's (a wait per request of two seconds or more,
# a second wait per event, fails it), and its slowest at most 2.5 s slower than the
# healthy round's slowest (a wait without bound fails it). The middles compare the waits a
# loaded machine adds to both rounds alike; its slowest answers vary by half a second.
# Once the agent is back, events reach it again.
# Usage: agent_fault_test.sh <vexa.so>
set -Eeuo pipefail
# Under set -e a failing command stops the script; say where (once, from the main shell).
trap '[ "$BASH_SUBSHELL" -gt 0 ] || echo "stopped at ${BASH_SOURCE[0]}:$LINENO" >&2' ERR
: "${VEXA_SOURCE_DIR:?}" "${VEXA_BIN_DIR:?}"
source "$VEXA_SOURCE_DIR/tests/wordpress/stack_test.sh"
bound_ms=1250
slowest_bound_ms=2500
requests=20
stack_test_begin "$@" LOG

probe="$STACK_WP_CONTENT/plugins/probe"
mkdir -p "$probe"
# A command the rule set reports from a plugin's script: one event per request.
printf '<?php exec("id", $out); echo "answered ", count($out), "\\n";\n' > "$probe/probe.php"
chown -R www-data:www-data "$probe"
stack_start_nginx
stack_start_fpm -d "extension=$so"

# round NAME: $requests requests; NAME.times holds each one's time in ms.
round() {
  local name=$1 i t
  : > "$work/$name.times"
  : > "$work/$name.bodies"
  for ((i = 0; i < requests; i++)); do
    t=$(curl -s --max-time 60 -o "$work/body" -w '%{time_total}' "$STACK_URL/wp-content/plugins/probe/probe.php")
    awk -v t="$t" 'BEGIN { printf "%d\n", t * 1000 }' >> "$work/$name.times"
    cat "$work/body" >> "$work/$name.bodies"
  done
}
slowest() { sort -n "$1" | tail -n 1; }
middle() { sort -n "$1" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }
answers_whole() { [ "$(grep -cx 'answered 1' "$1")" -eq "$requests" ] && [ "$(wc -l < "$1")" -eq "$requests" ]; }

agent_start accept "$work/agent-healthy.log"
round healthy
check "healthy agent: every request answers" "$(head "$work/healthy.bodies")" answers_whole "$work/healthy.bodies"
check "healthy agent: it receives every event" "$(cat "$work/agent-healthy.log")" \
  stack_wait_for events "$work/agent-healthy.log" test "$(grep -c '^event rule=20001 .*action=LOG' "$work/agent-healthy.log")" -ge "$requests"
middle_limit=$(($(middle "$work/healthy.times") + bound_ms))
limit=$(($(slowest "$work/healthy.times") + slowest_bound_ms))
agent_stop

fault() {  # name, agent mode or "absent"
  local name=$1 mode=$2
  : > "$STACK_DIR/php-errors.log"
  [ "$mode" = absent ] || agent_start "$mode" "$work/agent-$name.log"
  round "$name"
  check "$name: every request answers" "$(head "$work/$name.bodies")" answers_whole "$work/$name.bodies"
  check "$name: the middle answer is at most $bound_ms ms slower than with a healthy agent ($middle_limit ms)" \
    "$(tr '\n' ' ' < "$work/$name.times")" test "$(middle "$work/$name.times")" -le "$middle_limit"
  check "$name: no answer is more than $slowest_bound_ms ms slower than the slowest with a healthy agent ($limit ms)" \
    "$(tr '\n' ' ' < "$work/$name.times")" test "$(slowest "$work/$name.times")" -le "$limit"
  check "$name: no PHP message" "$(head "$STACK_DIR/php-errors.log")" test ! -s "$STACK_DIR/php-errors.log"
  check "$name: no php-fpm worker crashed" "$(grep -E 'signal|SIG' "$STACK_DIR/php-fpm.log" | head)" \
    test "$(stack_fpm_crashes)" -eq 0
  agent_stop
}
fault absent absent
fault stalled stall
fault cut cut
check "cut: the agent did close connections mid-frame" "$(cat "$work/agent-cut.log")" \
  grep -q '^closed mid-frame' "$work/agent-cut.log"

agent_start accept "$work/agent-back.log"
round back
check "agent back: every request answers" "$(head "$work/back.bodies")" answers_whole "$work/back.bodies"
check "agent back: events reach it again" "$(cat "$work/agent-back.log")" \
  stack_wait_for events "$work/agent-back.log" grep -q '^event rule=20001 .*action=LOG' "$work/agent-back.log"
agent_stop
check "agent back: every frame it got is whole" "$(grep -E '^(cut|undecodable) frame' "$work/agent-back.log")" \
  bash -c "! grep -qE '^(cut|undecodable) frame' '$work/agent-back.log'"
echo "agent_faults: healthy agent: middle answer $(middle "$work/healthy.times") ms, slowest $(slowest "$work/healthy.times") ms; bounds $middle_limit ms, $limit ms"
check_summary agent_faults
