#!/usr/bin/env bash
# The crash and memory recognizers of vexa.so inside the real php and php-cgi: a SIGSEGV
# that arrives while a module frame is on the stack gives one crash event and then the
# previous action; one without a module frame gives none; a process above its memory
# threshold sends one memory event until the limit is read again.
# Usage: php_recognizers_test.sh <vexa.so> <fake_agent>
set -u
so="$1"
agent="$2"
source "$(dirname "$0")/php_protection_lib.sh"
make_rule_sets
ext=(-n -d extension="$so")
mkdir -p "$work/www"
# Every event names the PHP that runs the module, as its scripts see it.
php_version=$("$php" -n -r 'echo PHP_VERSION;')
has_version() { grep -q $'\tPHPE_PHP_VERSION='"$php_version"$'\(\t\|$\)' <<<"$1"; }

# --- SIGSEGV with a module frame on the stack -----------------------------------------------
# system() runs under the module's entry, so the first signal meets a module frame; the
# second one, after the handler put the previous action back, ends the process.
cat >"$work/www/crash.php" <<'PHP'
<?php
$pid = getmypid();
system("kill -SEGV $pid; sleep 1; kill -SEGV $pid; sleep 5");
echo "survived\n";
PHP
expect_signal=SEGV run_php "$work/v2" LOG "enable_segfault_handling=on" "$php" "${ext[@]}" "$work/www/crash.php"
[ "$rc" -eq 139 ] && ! grep -q survived <<<"$out"
check "SIGSEGV under a module frame: the previous action ends the process" $? "rc=$rc $out"
crash=$(grep "recognizer=6 " <<<"$events")
[ "$(grep -c . <<<"$crash")" -eq 1 ] && grep -q "description=Segfault recognizer" <<<"$crash" \
  && grep -q $'\tsegfault=1' <<<"$crash" && grep -q $'\tbacktrace=.*|' <<<"$crash" \
  && grep -q "script=$work/www/crash.php " <<<"$crash"
check "SIGSEGV under a module frame: exactly one crash event with the backtrace and the script" $? "$events"
has_version "$crash"
check "SIGSEGV under a module frame: the crash event carries the running PHP's version $php_version" $? "$crash"

# --- SIGSEGV with no module frame -----------------------------------------------------------
cat >"$work/www/spin.php" <<'PHP'
<?php
$pid = getmypid();
exec("(sleep 1; kill -SEGV $pid; sleep 1; kill -SEGV $pid) >/dev/null 2>&1 &");
$x = 0;
while (true) { $x++; }
PHP
expect_signal=SEGV run_php "$work/v2" LOG "enable_segfault_handling=on" "$php" "${ext[@]}" "$work/www/spin.php"
[ "$rc" -eq 139 ] && [ "$(count_events 'recognizer=6 ')" -eq 0 ] && [ "$(tail -n1 <<<"$events")" = end ]
check "SIGSEGV in user code with no module frame: no crash event, the process ends as without the module" $? "rc=$rc $events"

# --- Close to the memory limit --------------------------------------------------------------
cat >"$work/www/memory.php" <<'PHP'
<?php
$held = str_repeat("m", 40 * 1024 * 1024);
$n = 0;
for ($i = 0; $i < 20000; $i++) { $n += abs($i); }
echo "done ", $n > 0 ? "yes" : "no", "\n";
PHP
run_php "$work/v2" LOG "memory_limit_ratio=0.5" "$cgi" "${ext[@]}" -d memory_limit=64M -T 3 "$work/www/memory.php"
memory=$(grep "recognizer=7 " <<<"$events")
[ "$rc" -eq 0 ] && [ "$(grep -c "^done yes" <<<"$out")" -eq 3 ] && [ "$(grep -c . <<<"$memory")" -eq 1 ]
check "memory_limit_ratio=0.5, memory_limit=64M, 40 MB held over three requests: one memory event" $? "rc=$rc $events"
grep -q $'\tlimit=33554432' <<<"$memory" && grep -q $'\tout_of_memory=1' <<<"$memory" \
  && grep -q "description=Out of memory recognizer" <<<"$memory" && grep -q $'\tusage=4[0-9]\{7\}' <<<"$memory"
check "the memory event carries the usage, the threshold as its limit and the marker" $? "$memory"
has_version "$memory" && has_version "$(grep 'name=vexa_report_only' <<<"$events")"
check "the memory event carries the running PHP's version $php_version, as the start-up report does" $? "$events"
run_php "$work/v2" LOG "memory_limit_ratio=0.5\nconfig_reload_sec=0" "$cgi" "${ext[@]}" -d memory_limit=64M -T 3 "$work/www/memory.php"
[ "$(count_events 'recognizer=7 ')" -eq 3 ]
check "the memory limit read again at every request: one memory event per request" $? "$events"

# --- Unlimited memory is never sampled -------------------------------------------------------
# memory_limit=-1 is read before module.ini, which sets the ratio again: the process is
# still not sampled, at the request that reads module.ini and at those that do not. The
# same script with a limit is reported at every request.
# memory_limit | events of recognizer 7 over three requests
for c in "128M|3" "-1|0"; do
  IFS='|' read -r limit want <<<"$c"
  run_php "$work/v2" LOG "memory_limit_ratio=0.01\nconfig_reload_sec=0" "$cgi" "${ext[@]}" -d memory_limit="$limit" -T 3 \
    "$work/www/memory.php"
  [ "$rc" -eq 0 ] && [ "$(grep -c "^done yes" <<<"$out")" -eq 3 ] && [ "$(count_events 'recognizer=7 ')" -eq "$want" ] \
    && [ "$(count_events 'name=vexa_report_only')" -eq 1 ] && [ "$(tail -n1 <<<"$events")" = end ]
  check "memory_limit=$limit, memory_limit_ratio=0.01, 40 MB held: $want memory events in three requests" $? "rc=$rc $events"
done

finish
