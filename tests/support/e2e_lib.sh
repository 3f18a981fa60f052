# The one shell library of the end-to-end scripts (sourced, not run): checks and their
# count, the closing summary, a temporary directory and a private mount namespace.
#
# Every failed check counts in E2E_FAILS, every passed one in E2E_PASSES.
#   fail TEXT / pass TEXT          "FAIL: TEXT" / "ok: TEXT" on stdout
#   expect_eq, expect_file, expect_grep, expect_no_file
#   e2e_check NAME STATUS [DETAIL] a check on a status already taken (0 passes); a failure
#                                  prints "FAIL: NAME" and the detail on stderr
#   e2e_check_run NAME DETAIL COMMAND...  the same on the command's status, its output dropped
#   e2e_check_signal NAME STATUS [DETAIL]  fails when a signal ended the process, unless it
#                                  is the one expect_signal names (KILL, SEGV, ...)
#   e2e_summary NAME               "NAME: N passed, N failed"; fails when a check did
#   e2e_temp_dir VAR [TEMPLATE]    a fresh directory in VAR, removed when the script exits
#   run_private_root "$@"          the script again in a private mount namespace with /etc and
#                                  /usr/share as writable overlays

E2E_FAILS=0
E2E_PASSES=0

fail() { echo "FAIL: $*"; E2E_FAILS=$((E2E_FAILS + 1)); }
pass() { echo "ok: $*"; E2E_PASSES=$((E2E_PASSES + 1)); }

expect_eq() {  # NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected [$2], got [$3]"; fi
}

expect_file() {  # NAME EXPECTED_FILE ACTUAL_FILE (byte for byte)
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1: $3 differs from $2"; diff "$2" "$3" | head -20 | cut -c1-200; fi
}

expect_grep() {  # NAME FIXED_TEXT FILE
  if grep -qF -- "$2" "$3" 2>/dev/null; then pass "$1"; else fail "$1: [$2] not in $3"; sed 's/^/    /' "$3" 2>/dev/null | head -20; fi
}

expect_no_file() {  # NAME PATH
  if [ -e "$2" ]; then fail "$1: $2 exists"; else pass "$1"; fi
}

e2e_check() {  # NAME STATUS [DETAIL]
  if [ "$2" -eq 0 ]; then
    E2E_PASSES=$((E2E_PASSES + 1))
  else
    E2E_FAILS=$((E2E_FAILS + 1))
    echo "FAIL: $1" >&2
    # Details may hold a whole page or event log: long lines are cut.
    if [ -n "${3:-}" ]; then printf '%s\n' "$3" | cut -c1-2000 >&2; fi
  fi
  return 0
}

e2e_check_run() {  # NAME DETAIL COMMAND...
  local name=$1 detail=$2 rc=0
  shift 2
  "$@" > /dev/null 2>&1 || rc=$?
  e2e_check "$name" "$rc" "$detail"
}

# A process that a signal ended fails the test whatever it printed: a crash at request
# end comes after the script's output, and php-cgi loses its response with it. The shell
# reports such an end as 128 + the signal's number; PHP's own statuses (0, 1, 255 for a
# fatal error) are none of them. A case that provokes a signal on purpose names it, as a
# prefix of the call that runs PHP: expect_signal=KILL run_php ...
e2e_check_signal() {  # NAME STATUS [DETAIL]
  local signal
  [ "$2" -gt 128 ] || return 0
  signal=$(kill -l "$(($2 - 128))" 2>/dev/null) || return 0
  [ "$signal" != "${expect_signal:-}" ] || return 0
  e2e_check "$1: ended by SIG$signal (exit status $2)" 1 "${3:-}"
}

e2e_summary() {  # NAME
  echo "$1: $E2E_PASSES passed, $E2E_FAILS failed"
  [ "$E2E_FAILS" -eq 0 ]
}

e2e_temp_dir() {  # VAR [TEMPLATE]
  local dir
  dir=$(mktemp -d ${2:+"$2"}) || { echo "FAIL: no temporary directory"; exit 1; }
  printf -v "$1" '%s' "$dir"
  # shellcheck disable=SC2064  # the path is fixed now, not when the trap runs
  trap "rm -rf '$dir'" EXIT
}

# Re-runs the calling script in a private mount namespace in which /etc and /usr/share
# are writable overlays, so a binary's fixed system paths can be filled freely and
# nothing reaches the real system. Returns only inside.
run_private_root() {
    if [ -z "${VEXA_PRIVATE_ROOT:-}" ]; then
        local scratch
        scratch=$(mktemp -d)
        trap 'rm -rf "$scratch"' EXIT
        VEXA_PRIVATE_ROOT=$scratch unshare -m --propagation private bash "$0" "$@"
        exit $?
    fi
    local dir
    for dir in /etc /usr/share; do
        local tag=${dir//\//_}
        mkdir -p "$VEXA_PRIVATE_ROOT/up$tag" "$VEXA_PRIVATE_ROOT/work$tag"
        mount -t overlay overlay \
            -o "lowerdir=$dir,upperdir=$VEXA_PRIVATE_ROOT/up$tag,workdir=$VEXA_PRIVATE_ROOT/work$tag" "$dir"
    done
}
