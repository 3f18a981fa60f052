#!/usr/bin/env bash
# vexa.so in the real php: loads, shows version 8.7.0, adds no functions and no INI
# entries, and unloads without a message; the same with opcache and its tracing JIT on.
# Usage: php_shell_test.sh <path to vexa.so>
set -u
so="$1"
source "$(dirname "$0")/php_protection_lib.sh"

run_variant() {  # label, extra php options...
  local label="$1"
  shift
  local out err rc
  err="$work/stderr"  # work is removed at exit
  out=$("$php" -n "$@" -d extension="$so" -r 'echo phpversion("vexa");' 2>"$err")
  rc=$?
  [ "$out" = "8.7.0" ]
  check "$label: phpversion prints 8.7.0" $? "got [$out]"
  check "$label: exit status 0" $rc
  [ ! -s "$err" ]
  check "$label: nothing on standard error" $? "$(cat "$err")"

  out=$("$php" -n "$@" -d extension="$so" --re vexa 2>"$err")
  rc=$?
  check "$label: --re exit status 0" $rc
  grep -q 'extension #[0-9]* vexa version 8.7.0 \]' <<<"$out"
  check "$label: --re names the module and its version" $? "$out"
  ! grep -q -- '- Functions {' <<<"$out"
  check "$label: --re shows no functions" $? "$out"
  ! grep -q -- '- INI {' <<<"$out"
  check "$label: --re shows no INI entries" $? "$out"
  [ ! -s "$err" ]
  check "$label: --re writes nothing on standard error" $? "$(cat "$err")"

  out=$("$php" -n "$@" -d extension="$so" -m 2>"$err")
  e2e_check_signal "$label: -m" $? "$out"
  grep -qx 'vexa' <<<"$out"
  check "$label: -m lists vexa" $? "$out"
  rm -f "$err"
}

run_variant "plain"
jit=(-d zend_extension=opcache -d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=16M)
run_variant "opcache+jit" "${jit[@]}"

# The JIT must really be on in that variant, or the test proves nothing about it.
out=$("$php" -n "${jit[@]}" -d extension="$so" -r 'echo opcache_get_status()["jit"]["on"] ? "on" : "off";' 2>&1)
e2e_check_signal "opcache+jit: the JIT's status" $? "$out"
[ "$out" = "on" ]
check "opcache+jit: the tracing JIT is active with vexa loaded" $? "got [$out]"

# A script runs to its end with the module loaded (module start and end around it).
out=$("$php" -n "${jit[@]}" -d extension="$so" -r 'function f($n){return $n<2?$n:f($n-1)+f($n-2);} echo f(20);' 2>&1)
e2e_check_signal "opcache+jit: a script" $? "$out"
[ "$out" = "6765" ]
check "opcache+jit: a script runs with vexa loaded" $? "got [$out]"

finish
