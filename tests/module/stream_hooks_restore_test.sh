#!/usr/bin/env bash
# vexa.so gives PHP its tables back at module end: after a request that watched a file, a
# pipe and a socket (so every hook was placed and used), the wrapper tables, the stream
# operation tables, the transport factories and the replaced function handlers read the
# same as in a php that never loaded vexa.so. A probe preloaded into php writes them once
# vexa.so is unloaded (php_tables_probe.cpp). The engine's execute function too: the
# module puts back its own hook only where it is still in place, and leaves another
# extension's hook placed over it alone, when the module turns itself off and at its end.
# Usage: stream_hooks_restore_test.sh <vexa.so> <fake_agent> <php_tables_probe.so>
set -u
so="$1"
agent="$2"
probe="$3"
source "$(dirname "$0")/php_protection_lib.sh"
make_rule_sets
product_extra='  blamer: on\n'
mkdir -p "$work/www"
cat >"$work/www/use.php" <<'PHP'
<?php
function use_all($dir) {
    $f = fopen("$dir/file.txt", "w"); fwrite($f, "file bytes"); fclose($f);
    $p = popen("cat > $dir/pipe.txt", "w"); fwrite($p, "pipe bytes"); pclose($p);
    $server = stream_socket_server("unix://$dir/s.sock");
    $c = stream_socket_client("unix://$dir/s.sock"); fwrite($c, "socket bytes"); fclose($c);
    fclose($server);
}
use_all(__DIR__);
echo "done\n";
PHP
# calendar.so is loaded before vexa.so, so php unloads it after vexa.so: the probe writes then.
probe_env=(env LD_PRELOAD="$probe" VEXA_PROBE_AFTER=calendar.so)
run_php "$work/v2" LOG "wrap_popen=on\nwrap_socket_transports=on" "${probe_env[@]}" VEXA_PROBE_OUT="$work/with.txt" \
  "$php" -n -d extension=calendar -d extension="$so" "$work/www/use.php"
grep -q "^done$" <<<"$out"
check "the request runs with vexa.so" $? "$out"
for what in "name=fopen .*PHPFP_C=$(printf 'file bytes' | base64 -w0)" "name=popen .*PHPFP_C=$(printf 'pipe bytes' | base64 -w0)" \
  "name=stream_socket_client .*PHPFP_C=$(printf 'socket bytes' | base64 -w0)"; do
  [ "$(count_events "$what")" -eq 1 ]
  check "the file, the pipe and the socket were watched: ${what%% *}" $? "$events"
done
run_php "$work/v2" LOG "" "${probe_env[@]}" VEXA_PROBE_OUT="$work/without.txt" \
  "$php" -n -d extension=calendar "$work/www/use.php"
for table in "wrapper file 0" "wrapper https 0" "wrapper plain-files 5" "stream-ops stdio 0" "stream-ops stdio 2" \
  "transport unix" "transport tcp" "function popen" "function move_uploaded_file"; do
  grep -q "^$table " "$work/with.txt" && grep -q "^$table " "$work/without.txt"
  check "the probe read $table" $? "$(cat "$work/with.txt" "$work/without.txt" 2>/dev/null | head -n 40)"
done
! grep -q " ?$" "$work/with.txt"
check "no table entry points into the unloaded vexa.so" $? "$(grep ' ?$' "$work/with.txt")"
diff "$work/without.txt" "$work/with.txt" >"$work/diff.txt"
check "every table entry and label as without vexa.so" $? "$(cat "$work/diff.txt")"

# --- The execute hook, with another extension's placed over it ------------------------------
# Observer off and JIT-compatible mode off: the module's execute hook sees user calls. The
# probe places its own execute function over it at the end of request 1, and request 2
# turns the configuration DISABLED, so request 3 removes the module's hooks. The probe's
# function stays in place then and at module end, and in request 2 user calls reach the
# call chain through it (it calls the module's hook).
cat >"$work/www/exec.php" <<'PHP'
<?php
function a() { b(); }
function b() { file_put_contents(__DIR__ . "/exec.out", "x"); }
a();
$n = (int)@file_get_contents(__DIR__ . "/exec.count");
file_put_contents(__DIR__ . "/exec.count", $n + 1);
if ($n == 1) file_put_contents("/etc/sysconfig/zentrix/zentrix-merged.config", "TAVRIN:\n  mode: DISABLED\n");
echo "request $n done\n";
PHP
rm -f "$work/www/exec.count" "$work/execute.txt"
product_extra='  jit_compatible_mode: off\n'
run_php "$work/v2" LOG "use_zend_observer=off\nconfig_reload_sec=0" "${probe_env[@]}" VEXA_PROBE_OUT="$work/exec-end.txt" \
  VEXA_PROBE_EXECUTE="$work/execute.txt" "$cgi" -n -d extension=calendar -d extension="$so" -T 3 "$work/www/exec.php"
[ "$rc" -eq 0 ] && [ "$(grep -c "^request [0-2] done" <<<"$out")" -eq 3 ]
check "execute hook under another's: three requests run" $? "rc=$rc $out"
owners=$(sed -n 's/^request-end execute-ex \([^+]*\).*/\1/p' "$work/execute.txt" 2>/dev/null | tr '\n' ' ')
[ "$owners" = "vexa.so php_tables_probe.so php_tables_probe.so " ]
check "execute hook under another's: the other's stays in place when the module turns itself off" $? "$owners"
grep -q "^execute-ex php_tables_probe.so+" "$work/exec-end.txt"
check "execute hook under another's: the other's stays in place at module end" $? "$(grep execute-ex "$work/exec-end.txt")"
names=$(grep "name=file_put_contents .*PHPFP_A=$work/www/exec.out" <<<"$events" | tr '\t' '\n' | sed -n 's/^EF_0_NAME=//p')
[ "$(grep -c '^i:file_put_contents,u:b,u:a$' <<<"$names")" -eq 2 ] && [ "$(wc -l <<<"$names")" -eq 2 ]
check "execute hook under another's: requests 1 and 2 report the chain i:file_put_contents,u:b,u:a, request 3 nothing" $? "$events"
finish
