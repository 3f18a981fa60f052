#!/usr/bin/env bash
# vexa.so judging calls inside the real php and php-cgi: a shell command with a download
# tool against rule sets compiled by sigforge and rulepack is logged, blocked or killed
# per mode and its event reaches a fake agent; write and exec calls are checked against
# the call-chain hash database built by hdbtool; the dangerous-file check runs before the
# script; one start-up report per process; request-end events and statistics.
# Usage: php_protection_test.sh <vexa.so> <fake_agent>
set -u
so="$1"
agent="$2"
source "$(dirname "$0")/php_protection_lib.sh"
make_rule_sets

ext=(-n -d extension="$so")
url="http://198.51.100.7/x"
mkdir -p "$work/www"
cat >"$work/www/shell.php" <<'PHP'
<?php
$r = system("echo curl http://198.51.100.7/x");
echo "returned ", var_export($r, true), "\n";
PHP
shell="$work/www/shell.php"

# --- The command under each mode (.rules.v2) -----------------------------------------
# mode | module.ini | expected exit | command runs | action | warning
cases=(
  "LOG||0|yes|LOG|no"
  "BLOCK||0|no|BLOCK|no"
  "KILL|report_on_kill=on|137|no|KILL|yes"
  "KILL||137|no|KILL|no"
  "none||0|yes|LOG|no"
)
for c in "${cases[@]}"; do
  IFS='|' read -r mode ini want_rc runs action warning <<<"$c"
  label="v2 mode $mode${ini:+ ($ini)}"
  signal=
  [ "$mode" = KILL ] && signal=KILL  # the kill action ends PHP by SIGKILL
  expect_signal=$signal run_php "$work/v2" "$mode" "$ini" "$php" "${ext[@]}" "$shell"
  [ "$rc" -eq "$want_rc" ]
  check "$label: exit status $want_rc" $? "rc=$rc $out"
  if [ "$runs" = yes ]; then grep -q "^curl $url" <<<"$out"; else ! grep -q "^curl $url" <<<"$out"; fi
  check "$label: the command runs: $runs" $? "$out"
  [ "$(count_events "rule=1002 recognizer=4 action=$action name=system ")" -eq 1 ]
  check "$label: one $action event of rule 1002 for system" $? "$events"
  grep "rule=1002" <<<"$events" | grep -q "PHPFP_A=echo curl $url"
  check "$label: the event carries the argument" $? "$events"
  if [ "$warning" = yes ]; then grep -q "PHP script $shell was killed by tavrin" <<<"$out"; else ! grep -q "killed by tavrin" <<<"$out"; fi
  check "$label: kill warning shown: $warning" $? "$out"
  [ "$(tail -n1 <<<"$events")" = end ]
  check "$label: the agent got every frame whole" $? "$events"
done
run_php "$work/v2" BLOCK "" "$php" "${ext[@]}" "$shell"
grep -q "returned NULL" <<<"$out"
check "v2 BLOCK: the blocked call returns NULL and the script goes on" $? "$out"

# The configuration says DISABLED from module start on, so the first reload finds it unchanged.
run_php "$work/v2" DISABLED "" "$php" "${ext[@]}" "$shell"
grep -q "^curl $url" <<<"$out" && [ "$events" = end ]
check "DISABLED: the command runs and nothing reaches the agent" $? "$out / $events"

# --- The older storage built by rulepack -----------------------------------------------
run_php "$work/v1" BLOCK "" "$php" "${ext[@]}" "$shell"
! grep -q "^curl $url" <<<"$out" && [ "$(count_events 'rule=1001 recognizer=4 action=BLOCK name=system ')" -eq 1 ]
check "rulepack storage, BLOCK: system is blocked by rule 1001" $? "$out / $events"
grep "rule=1001" <<<"$events" | grep -q "dbver=v1"
check "rulepack storage: the event names the older format" $? "$events"

# --- Start-up report once per process; several requests in one php-cgi -------------------
for n in 3 50; do
  run_php "$work/v2" LOG "" "$cgi" "${ext[@]}" -T "$n" "$shell"
  [ "$rc" -eq 0 ] && [ "$(count_events 'name=vexa_report_only')" -eq 1 ]
  check "php-cgi -T $n: exactly one start-up report" $? "rc=$rc $events"
  [ "$(count_events 'rule=1002 .*name=system ')" -eq "$n" ]
  check "php-cgi -T $n: one event per request" $? "$events"
done

# --- Client address and URI of a web request; the script replacing REMOTE_ADDR -----------
web_request_env
run_php "$work/v2" BLOCK "" "${web_env[@]}" "$cgi" "${ext[@]}" -T 2
[ "$(count_events 'rule=1002 .*action=BLOCK name=system ip=203.0.113.9 .*uri=/web.php?c=x')" -eq 2 ]
check "web request: the client address and URI of each request, also after the script replaced REMOTE_ADDR" $? "$events"
grep "name=system " <<<"$events" | head -n1 | grep -q $'\tPROC_INFO={PID:'
check "web request, block: the event describes the process chain" $? "$events"
run_php "$work/v2" BLOCK "" "$php" "${ext[@]}" "$shell"
! grep -q "PROC_INFO=" <<<"$events"
check "command line, block: no process chain in the event" $? "$events"

# --- php-fpm: one worker, two requests ------------------------------------------------------
source "$src/tests/module/fpm_runner.sh"
if fpm_available; then
  for n in 1 2; do
    fpm_request SCRIPT_FILENAME="$src/tests/fixtures/module/www/web.php" REQUEST_METHOD=GET \
      QUERY_STRING='c=echo+curl+http%3A%2F%2F198.51.100.7%2Fx' REQUEST_URI="/web.php?n=$n" \
      REMOTE_ADDR=203.0.113.7 SERVER_SOFTWARE=test GATEWAY_INTERFACE=CGI/1.1
  done
  run_fpm "$work/v2" BLOCK ""
  [ "$(count_events 'rule=1002 .*action=BLOCK name=system ip=203.0.113.7 ')" -eq 2 ] \
    && [ "$(count_events 'name=vexa_report_only')" -eq 1 ]
  check "php-fpm: both requests blocked with their client address, one start-up report" $? "$out / $events"
else
  echo "skipped: php-fpm (not installed)"
fi

# --- A by-reference argument is read as the value it refers to ----------------------------
cat >"$work/www/byref.php" <<'PHP'
<?php
$output = ["curl http://198.51.100.7/y"];
exec("echo quiet", $output);
echo "done\n";
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$work/www/byref.php"
grep "name=exec" <<<"$events" | grep -q "PHPFP_B=curl http://198.51.100.7/y"
check "a by-reference array argument gives its elements' texts" $? "$events"

# --- disable_functions removes functions after module start --------------------------------
cat >"$work/www/disabled_fn.php" <<'PHP'
<?php
echo function_exists('system') ? "system exists\n" : "system gone\n";
exec("echo curl http://198.51.100.7/x", $o);
echo "done\n";
PHP
run_php "$work/v2" BLOCK "" "$php" "${ext[@]}" -d disable_functions=system "$work/www/disabled_fn.php"
[ "$rc" -eq 0 ] && grep -q "system gone" <<<"$out" && grep -q "^done" <<<"$out"
check "disable_functions=system: the script runs to its end" $? "rc=$rc $out"
[ "$(count_events 'rule=1002 .*action=BLOCK name=exec ')" -eq 1 ]
check "disable_functions=system: the other functions stay judged" $? "$events"

# --- opcache with the tracing JIT and read-only shared memory ------------------------------
jit=(-d zend_extension=opcache -d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=16M
  -d opcache.protect_memory=1)
cat >"$work/www/jit.php" <<'PHP'
<?php
function f($n) { return $n < 2 ? $n : f($n - 1) + f($n - 2); }
for ($i = 0; $i < 200; $i++) { $s = str_repeat("a", $i % 7); strlen($s); }
echo f(18), " ", opcache_get_status()["jit"]["on"] ? "jit on" : "jit off", "\n";
$r = system("echo curl http://198.51.100.7/x");
echo "returned ", var_export($r, true), "\n";
PHP
run_php "$work/v2" BLOCK "" "$php" "${ext[@]}" "${jit[@]}" "$work/www/jit.php"
[ "$rc" -eq 0 ] && grep -q "^2584 jit on" <<<"$out" && grep -q "returned NULL" <<<"$out" && ! grep -qi "warning" <<<"$out"
check "opcache tracing JIT with protected memory: runs clean, JIT on, the call is blocked" $? "rc=$rc $out"
[ "$(count_events 'rule=1002 .*action=BLOCK name=system ')" -eq 1 ]
check "opcache tracing JIT: the event is sent" $? "$events"

# --- Write and exec calls against the call-chain hash database -----------------------------
cat >"$work/www/write.php" <<'PHP'
<?php
$ok = file_put_contents(__DIR__ . "/written.txt", "hi");
echo "wrote ", var_export($ok, true), "\n";
PHP
rm -f "$work/www/written.txt"
run_php "$work/v2" BLOCK "" "$php" "${ext[@]}" "$work/www/write.php"
line=$(grep "name=file_put_contents" <<<"$events")
grep -q "description=Internal recognizer:Report open_write or exec function" <<<"$line" && grep -q "action=LOG" <<<"$line" \
  && grep -q $'\tqhash=' <<<"$line" && [ -e "$work/www/written.txt" ]
check "no hash database: a logged open_write report with the flow hash, the write happens" $? "$events"
hash=$(tr '\t' '\n' <<<"$line" | sed -n 's/^EF_0_LAST_HASH=//p')
deep=$(tr '\t' '\n' <<<"$line" | sed -n 's/^EF_0_LEN=//p')
[ -n "$hash" ] && [ -n "$deep" ]
check "the report carries the chain hash and its length" $? "$line"

echo "0:$deep:$hash" >"$work/chains.txt"
# flags | mode | rule | action | the write happens
hdb_cases=(
  "1|BLOCK|77776|BLOCK|no"
  "1|LOG|77776|LOG|yes"
  "65536|BLOCK|78016|LOG|yes"
  "32|BLOCK|78005|LOG|yes"
  "131072|BLOCK|66667|BLOCK|no"
)
for c in "${hdb_cases[@]}"; do
  IFS='|' read -r flags mode rule action writes <<<"$c"
  "$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:$flags:$work/chains.txt" >/dev/null
  rm -f "$work/www/written.txt"
  run_php "$work/v2" "$mode" "" "$php" "${ext[@]}" "$work/www/write.php"
  [ "$(count_events "rule=$rule .*action=$action name=file_put_contents ")" -eq 1 ]
  check "hash database flags $flags, mode $mode: rule $rule, action $action" $? "$events"
  if [ "$writes" = yes ]; then [ -e "$work/www/written.txt" ]; else [ ! -e "$work/www/written.txt" ]; fi
  check "hash database flags $flags, mode $mode: the write happens: $writes" $? "$out"
done
rm -f "$work/v2/tv_v1.hdb"

# --- The dangerous-file check before the script runs ---------------------------------------
mkdir -p "$work/danger"
cat >"$work/www/dropper.php" <<'PHP'
<?php
echo "dropper ran\n";
PHP
: >"$work/danger/$(printf '%s' "$work/www/dropper.php" | sha256sum | cut -d' ' -f1)"
expect_signal=KILL run_php "$work/v2" KILL "malware_dir_path=$work/danger/\nreport_on_kill=on" "$php" "${ext[@]}" "$work/www/dropper.php"
[ "$rc" -eq 137 ] && ! grep -q "dropper ran" <<<"$out" && grep -q "PHP script $work/www/dropper.php was killed by tavrin" <<<"$out"
check "dangerous file, KILL: killed before the script runs" $? "rc=$rc $out"
[ "$(count_events 'rule=11001 recognizer=4 action=KILL name=RINIT ')" -eq 1 ]
check "dangerous file: one RINIT event of rule 11001" $? "$events"

# --- Request end: result event and statistics text -----------------------------------------
run_php "$work/v2" LOG "send_on_shutdown=on\nsend_statistics_method=file_nornd\npath_to_debug_stats=$work/stats" \
  "$php" "${ext[@]}" "$shell"
[ "$(count_events 'rule=0 recognizer=2 .*name=result ')" -eq 1 ] && [ "$(tail -n2 <<<"$events" | head -n1 | grep -c name=result)" -eq 1 ]
check "send_on_shutdown: one result event, after the call's event" $? "$events"
stats=$(cat "$work"/stats.* 2>/dev/null)
grep -q "^path:$shell" <<<"$stats" && grep -q "url:NULL" <<<"$stats" && grep -q "^dbgrules:.*801-" <<<"$stats"
check "send_statistics_method=file_nornd: the statistics text is written" $? "$stats"

# --- The first request loads the rules whatever the reload interval and the uptime -------
run_php "$work/v2" LOG "config_reload_sec=2000000000" "$php" "${ext[@]}" "$shell"
[ "$(count_events 'rule=1002 .*name=system ')" -eq 1 ]
check "a reload interval longer than the uptime: the first request still loads the rules" $? "$events"

# --- DISABLED holds at every reload, not only at the one that read it ----------------------
cat >"$work/www/toggle.php" <<'PHP'
<?php
$counter = __DIR__ . "/toggle.count";
$n = (int)@file_get_contents($counter);
file_put_contents($counter, $n + 1);
system("echo curl http://198.51.100.7/x");
if ($n == 0) file_put_contents("/etc/sysconfig/zentrix/zentrix-merged.config", "TAVRIN:\n  mode: DISABLED\n");
if ($n == 1) touch("/usr/share/vexa-php-opts/.rules.v2", time() + 100);
PHP
rm -f "$work/www/toggle.count"
run_php "$work/v2" LOG "config_reload_sec=0" "$cgi" "${ext[@]}" -T 3 "$work/www/toggle.php"
[ "$(grep -c "^curl $url" <<<"$out")" -eq 3 ] && [ "$(count_events 'name=system ')" -eq 1 ]
check "DISABLED read at the second request: the module turns off there and stays off" $? "$out / $events"

# --- Each request hashes its own calls ------------------------------------------------------
run_php "$work/v2" LOG "" "$cgi" "${ext[@]}" -T 2 "$work/www/write.php"
[ "$(grep name=file_put_contents <<<"$events" | tr '\t' '\n' | grep -c '^EF_0_LEN=1$')" -eq 2 ]
check "two requests in one process: each chain holds only its own call" $? "$events"

# --- A curl handle is read through curl_getinfo's own handler -------------------------------
if "$php" -n -d extension=curl -r 'exit(function_exists("curl_init") ? 0 : 1);' 2>/dev/null; then
  mkdir -p "$work/curl"
  "$bin/sigforge" "$work/curl/.rules.v2" "$src/tests/fixtures/module/curl" >/dev/null 2>&1
  cat >"$work/www/curl.php" <<'PHP'
<?php
$h = curl_init("http://127.0.0.1:9/vexa-test");
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
$r = curl_exec($h);
echo "curl_exec returned ", var_export($r, true), "\n";
PHP
  run_php "$work/curl" BLOCK "" "$php" -n -d extension=curl -d extension="$so" "$work/www/curl.php"
  [ "$rc" -eq 0 ] && grep -q "curl_exec returned NULL" <<<"$out"
  check "curl handle: the call is blocked on its URL" $? "rc=$rc $out"
  grep "rule=3001 .*action=BLOCK name=curl_exec " <<<"$events" | grep -q "PHPFP_A=http://127.0.0.1:9/vexa-test"
  check "curl handle: the event carries the handle's URL" $? "$events"
  [ "$(count_events 'name=curl_getinfo ')" -eq 0 ]
  check "curl handle: reading the URL is not judged as a call of the script" $? "$events"
  # The module's own read of the URL is no call of the script either: the chain holds the
  # script's three calls, with the hash of the same three calls where no URL is read (a
  # string where the handle belongs: curl_exec throws, after the rule saw its text).
  cat >"$work/www/curl_text.php" <<'PHP'
<?php
$h = curl_init("http://127.0.0.1:9/vexa-test");
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
try { curl_exec("http://127.0.0.1:9/vexa-test"); } catch (TypeError $e) { echo "curl_exec threw\n"; }
PHP
  flow_of() { grep "rule=3001 .*action=LOG name=curl_exec " <<<"$events" | tr '\t' '\n' | sed -n "s/^EF_0_$1=//p"; }
  run_php "$work/curl" LOG "" "$php" -n -d extension=curl -d extension="$so" "$work/www/curl_text.php"
  text_hash=$(flow_of LAST_HASH)
  grep -q "curl_exec threw" <<<"$out" && [ "$(flow_of NAME)" = "i:curl_exec,i:curl_setopt,i:curl_init" ] && [ -n "$text_hash" ]
  check "curl chain without a URL read: the script's three calls" $? "$out / $events"
  run_php "$work/curl" LOG "" "$php" -n -d extension=curl -d extension="$so" "$work/www/curl.php"
  [ "$(flow_of NAME)" = "i:curl_exec,i:curl_setopt,i:curl_init" ] && [ "$(flow_of LEN)" = 3 ]
  check "curl handle, LOG: the chain is i:curl_exec,i:curl_setopt,i:curl_init, length 3" $? "$events"
  [ "$(flow_of LAST_HASH)" = "$text_hash" ]
  check "curl handle, LOG: the chain hash is that of the script's three calls" $? "$(flow_of LAST_HASH) / $text_hash"
else
  echo "skipped: curl handle (no curl extension)"
fi

# --- Obfuscated database writes are captured and sent to the database socket ---------------
mkdir -p "$work/sql"
"$bin/sigforge" "$work/sql/.rules.v2" "$src/tests/fixtures/module/sql" >/dev/null 2>&1
cat >"$work/www/sql.php" <<'PHP'
<?php
$q = "INSERT INTO wp_options VALUES ('x', 'eval(base64_decode(\"ZWNobyAx\"))')";
strtoupper("short");
strtoupper($q);
echo strtoupper("INSERT"), " done\n";
PHP
run_php "$work/sql" BLOCK "db_sql_scan=on\ndb_sql_capture_bytes=20\npath_to_db_log=sock:$work/agent.sock" \
  "$php" "${ext[@]}" "$work/www/sql.php"
grep -q "INSERT done" <<<"$out" && [ "$(count_events 'rule=127510 recognizer=5 action=LOG name=strtoupper ')" -eq 1 ]
check "db_sql_scan: one logged SQL event, the call runs" $? "$out / $events"
grep -q "rule=127510 .* sql=INSERT INTO wp_optio sql_truncated=1" <<<"$events"
check "db_sql_scan: the statement is cut to db_sql_capture_bytes and marked truncated" $? "$events"

# --- Statistics messages for every request on the statistics socket ------------------------
rm -f "$work/stats.ready"
"$agent" --stats "$work/stats.sock" "$work/stats.txt" "$work/stats.ready" &
stats_pid=$!
for _ in $(seq 1 200); do [ -e "$work/stats.ready" ] && break; sleep 0.05; done
run_php "$work/v2" LOG "send_statistics_method=clickhouse_nornd\npath_to_debug_stats=$work/stats.sock" \
  "$cgi" "${ext[@]}" -T 2 "$shell"
"$agent" --send-end "$work/stats.sock"
wait "$stats_pid"
[ "$(grep -c "^stats uri=.* script=$shell method=2 points=.*801," "$work/stats.txt")" -eq 2 ]
check "send_statistics_method=clickhouse_nornd: one statistics message per request" $? "$(cat "$work/stats.txt")"

# --- A rule set that fails to load leaves PHP unwatched -------------------------------------
run_php "$work/broken" BLOCK "" "$php" "${ext[@]}" "$shell"
[ "$rc" -eq 0 ] && grep -q "^curl $url" <<<"$out" && [ "$events" = end ]
check "broken rule database: the script runs unwatched and nothing is sent" $? "rc=$rc $out / $events"

# --- A stalled agent costs a process one wait, not one per request -------------------------
# An agent that listens but never accepts, its backlog of 0 already taken: a connect waits
# out its bound (a second) and the message is dropped. The process's start-up report meets
# it first; after that the slot is skipped for 5 s, so the events of five requests of one
# php-cgi process go without waiting. Each event is sent inside its script, which prints
# when it started and ended: a wait shows there as a second at least (a connect that runs
# out of time never takes less than its bound), so a slow, loaded machine cannot read as
# one. A request that starts after the 5 s may rightly wait again and decides nothing.
cat >"$work/www/stall.php" <<'PHP'
<?php
$start = hrtime(true);
system("echo curl http://198.51.100.7/x");
printf("ran %d %d\n", intdiv($start, 1000000), intdiv(hrtime(true), 1000000));
PHP
rm -f "$work/stall.ready" "$work/stall.sock"
"$agent" --mode stall "$work/stall.sock" "$work/stall.txt" "$work/stall.ready" &
stall_pid=$!
for _ in $(seq 1 200); do [ -e "$work/stall.ready" ] && break; sleep 0.05; done
"$agent" --send-end "$work/stall.sock"  # never read: it only fills the backlog
t0=$(date +%s%N)
run_php "$work/v2" LOG "path_to_log_new=sock:$work/stall.sock" "$cgi" "${ext[@]}" -T 5 "$work/www/stall.php"
run_ms=$((($(date +%s%N) - t0) / 1000000))
kill -TERM "$stall_pid"
wait "$stall_pid"
[ "$rc" -eq 0 ] && [ "$(grep -c "^curl $url" <<<"$out")" -eq 5 ] && [ "$events" = end ]
check "stalled agent, php-cgi -T 5: every request runs, nothing reaches another agent" $? "rc=$rc $out / $events"
mapfile -t starts < <(sed -n 's/^ran \([0-9]*\) [0-9]*$/\1/p' <<<"$out")
mapfile -t ends < <(sed -n 's/^ran [0-9]* \([0-9]*\)$/\1/p' <<<"$out")
[ "${#starts[@]}" -eq 5 ] && [ $((run_ms - (ends[4] - starts[0]))) -ge 900 ]
check "stalled agent: the process waits out the connect bound before its first request" $? "$run_ms ms: $out"
skip_end=$((${starts[0]:-0} + 4500))
decided=0 rewaited=0
for k in 0 1 2 3 4; do
  [ "${starts[$k]:-$skip_end}" -lt "$skip_end" ] || continue
  decided=$((decided + 1))
  [ $((ends[k] - starts[k])) -lt 900 ] || rewaited=$((rewaited + 1))
done
[ "$decided" -ge 1 ] && [ "$rewaited" -eq 0 ]
check "stalled agent: requests within the skip send without waiting ($decided decided, $rewaited waited)" $? "$out"

# --- Rules that arrive after a failed load reach the agent again ----------------------------
# The first request finds no rule file, or a broken one; its script then puts the good rule
# set in place as an update does (a new file renamed over the old). The second request
# loads it with module.ini untouched: its start-up report and its event reach the agent,
# not standard error.
cat >"$work/www/arrive.php" <<PHP
<?php
\$n = (int)@file_get_contents(__DIR__ . "/arrive.count");
file_put_contents(__DIR__ . "/arrive.count", \$n + 1);
system("echo curl http://198.51.100.7/x");
if (\$n == 0) {
    copy("$work/v2/.rules.v2", "/usr/share/vexa-php-opts/.rules.v2.new");
    touch("/usr/share/vexa-php-opts/.rules.v2.new", time() + 100);
    rename("/usr/share/vexa-php-opts/.rules.v2.new", "/usr/share/vexa-php-opts/.rules.v2");
}
PHP
for first in missing broken; do
  rm -rf "$work/arrive" "$work/www/arrive.count"
  mkdir -p "$work/arrive"
  [ "$first" = broken ] && cp "$work/broken/.rules.v2" "$work/arrive/"
  ns_extra='stat -c %Y.%s /usr/share/vexa-php-opts/module.ini >'"$work"'/ini.before' \
    run_php "$work/arrive" LOG "config_reload_sec=0" "$cgi" "${ext[@]}" -T 2 "$work/www/arrive.php"
  [ "$rc" -eq 0 ] && [ "$(grep -c "^curl $url" <<<"$out")" -eq 2 ] && [ "$(count_events 'rule=1002 .*action=LOG name=system ')" -eq 1 ] \
    && [ "$(count_events 'name=vexa_report_only')" -eq 1 ] && [ "$(tail -n1 <<<"$events")" = end ]
  check "rule file $first at the first request, good at the second: the report and the event reach the agent" $? \
    "rc=$rc $(tr -c '[:print:]\n' '?' <<<"$out" | head -c 2000) / $events"
  [ "$(stat -c %Y.%s "$work/arrive/module.ini")" = "$(cat "$work/ini.before")" ]
  check "rule file $first, then good: module.ini untouched" $? "$(cat "$work/ini.before")"
done

finish
