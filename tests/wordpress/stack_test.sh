# Shell library (sourced) shared by the tests over the web stack: it sources the sandbox
# and stack libraries, runs the calling script again inside the namespace, counts checks
# and drives the fake agent.
#
#   stack_test_begin "$@" MODE   outer side: a sandbox in MODE, then the script again inside
#                                the namespace; returns only inside, with $so and $work set
#   check NAME DETAIL COMMAND... passes when the command succeeds; DETAIL is shown when not
#   check_summary NAME           prints "NAME: N passed, N failed" and fails when one did
#   agent_start MODE LOG / agent_stop
#   agent_events LOG head|tail   the first or last 20 events of LOG, cut for a failure's detail
source "$VEXA_SOURCE_DIR/tests/support/e2e_lib.sh"
source "$VEXA_SOURCE_DIR/tests/workloads/vexa_sandbox.sh"
source "$VEXA_SOURCE_DIR/tests/wordpress/web_stack.sh"
source "$VEXA_SOURCE_DIR/tests/wordpress/site_visit.sh"

stack_test_begin() {  # the script's arguments, then the mode
  local mode=${*: -1}
  if [ "${1:-}" != --inside ]; then
    work=$(mktemp -d /tmp/vexa-stack-test.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    chmod 0755 "$work"
    vexa_sandbox_make "$work/vexa" "$mode"
    local rc=0
    stack_enter_namespace "$0" --inside "$1" "$work" || rc=$?
    exit "$rc"
  fi
  so=$2 work=$3
  trap 'stack_stop_all; agent_stop' EXIT
  stack_prepare "$work/stack"
  vexa_sandbox_mount "$work/vexa"
}

check() { e2e_check_run "$@"; }
check_summary() { e2e_summary "$1"; }

agent_pid=
agent_start() {  # mode, log file
  rm -f "$2.ready"
  "$VEXA_BIN_DIR/../tests/fake_agent" --mode "$1" "$(vexa_sandbox_agent_socket)" "$2" "$2.ready" &
  agent_pid=$!
  stack_wait_for "fake agent" "$2" test -e "$2.ready"
}

agent_stop() {
  if [ -n "$agent_pid" ]; then
    kill "$agent_pid" 2>/dev/null
    wait "$agent_pid" 2>/dev/null
    agent_pid=
  fi
  rm -f "$(vexa_sandbox_agent_socket)"
  return 0
}

agent_events() {  # log file, head or tail
  grep '^event ' "$1" | cut -c1-300 | "$2" -n 20
}
