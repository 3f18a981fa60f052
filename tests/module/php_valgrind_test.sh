#!/usr/bin/env bash
# vexa.so under valgrind inside the real php: a blocked call, a function removed by
# disable_functions, a web request whose script replaces REMOTE_ADDR, and includes,
# evals and closures (also called by Closure::__invoke) through the engine hooks, each
# through request end and module end, with no invalid read or write.
# Usage: php_valgrind_test.sh <vexa.so> <fake_agent>
set -u
so="$1"
agent="$2"
source "$(dirname "$0")/php_protection_lib.sh"
if ! command -v valgrind >/dev/null; then
  echo "php_valgrind_test: valgrind is not installed" >&2
  exit 1
fi
make_rule_sets
mkdir -p "$work/www"
cat >"$work/www/blocked.php" <<'PHP'
<?php
$r = function_exists("system") ? system("echo curl http://198.51.100.7/x") : null;
exec("echo curl http://198.51.100.7/y", $out);
echo "returned ", var_export($r, true), "\n";
PHP

# The engine's own allocator hides freed memory from valgrind; plain malloc shows it.
vg=(env USE_ZEND_ALLOC=0 valgrind --error-exitcode=99 --errors-for-leak-kinds=none --log-file="$work/vg.%p")

# No invalid read or write in the valgrind logs of the last run.
check_memory() {  # label
  local log
  log=$(cat "$work"/vg.*)
  [ "$rc" -eq 0 ] && ! grep -q "Invalid \(read\|write\)" <<<"$log"
  check "$1: no invalid read or write through module end" $? "rc=$rc $(grep -A12 'Invalid' <<<"$log" | head -40)"
}

# label | extra php options
cases=(
  "blocked call|"
  "disable_functions=system|-d disable_functions=system"
)
for c in "${cases[@]}"; do
  IFS='|' read -r label extra <<<"$c"
  rm -f "$work"/vg.*
  # shellcheck disable=SC2086
  run_php "$work/v2" BLOCK "report_on_kill=on" "${vg[@]}" "${PHP_BINARY:-php}" -n -d extension="$so" $extra \
    "$work/www/blocked.php"
  check_memory "$label"
  [ "$(count_events 'action=BLOCK name=exec ')" -eq 1 ]
  check "$label: the call is judged under valgrind" $? "$events"
done

rm -f "$work"/vg.*
web_request_env
run_php "$work/v2" BLOCK "" "${web_env[@]}" "${vg[@]}" php-cgi -n -d extension="$so" -T 2
check_memory "web request replacing REMOTE_ADDR"
[ "$(count_events 'action=BLOCK name=system ip=203.0.113.9 ')" -eq 2 ]
check "web request under valgrind: both requests report the client address" $? "$events"

# Includes, evals (one blocked by the sample rule set), closures and user calls through
# the engine hooks over several requests of one process.
mkdir -p "$work/www/lib"
printf '<?php\nreturn strlen("included");\n' >"$work/www/lib/inc.php"
cat >"$work/www/hooks.php" <<'PHP'
<?php
function outer($n) { return inner($n) + 1; }
function inner($n) { return strlen(str_repeat("b", $n)); }
for ($i = 0; $i < 5; $i++) {
  include __DIR__ . "/lib/inc.php";
  eval('$x = outer(' . $i . ');');
  $f = function ($n) use ($i) { return outer($n + $i); };
  $f(2);
  // Closures of internal methods (no stub) die with their copy of the method.
  $g = Closure::fromCallable([new ArrayObject([1, 2]), "count"]);
  $g();
  $h = (new ArrayIterator([1]))->count(...);
  $h();
  unset($g, $h);
  file_put_contents(__DIR__ . "/hooks.out", "y");
  // A closure of evaluated code: its name dies with that code once the closure is gone,
  // before the next write hashes a chain that holds the closure's call.
  eval('$e = function () { return 1; }; $e(); unset($e);');
  file_put_contents(__DIR__ . "/hooks.out", "z");
}
$r = eval('eval(base64_decode("ZWNobyAxOw=="));');
echo "blocked eval returned ", var_export($r, true), "\n";
file_put_contents(__DIR__ . "/hooks.out", "x");
PHP
rm -f "$work"/vg.*
run_php "$work/v2" BLOCK "" "${vg[@]}" php-cgi -n -d extension="$so" -T 3 "$work/www/hooks.php"
check_memory "includes, evals and closures over three requests"
[ "$(grep -c "blocked eval returned false" <<<"$out")" -eq 3 ] && [ "$(count_events 'rule=1001 .*name=eval ')" -eq 3 ]
check "includes, evals and closures under valgrind: the base64 eval is blocked in every request" $? "$out / $events"
grep -q "EF_0_NAME=i:file_put_contents,u:{closure},c:@eval," <<<"$events"
check "includes, evals and closures under valgrind: the chain names the evaluated closure" $? "$events"
# The sample rules block includes from /tmp, where this test works: in LOG mode the
# included file runs (its code compiled and executed under the hooks) in every round.
rm -f "$work"/vg.*
run_php "$work/v2" LOG "" "${vg[@]}" php-cgi -n -d extension="$so" -T 2 "$work/www/hooks.php"
check_memory "includes that run, evals and closures over two requests"
[ "$(grep -c "Failed opening" <<<"$out")" -eq 0 ] && [ "$(count_events 'rule=1004 .*action=LOG name=include ')" -eq 10 ]
check "includes under valgrind in LOG mode: every include runs and is reported" $? "$out / $events"

# Closure::__invoke frees its own function: the tick after it, whose debug line names the
# active function, used to read that freed function with the execute hook. Closures made of
# a declared function are ticked by a one-shot execute function with the observer.
cat >"$work/www/invoke.php" <<'PHP'
<?php
function udf($x) { return strlen(str_repeat("a", $x)); }
udf(1);
$f = udf(...);
$g = function ($x) { return udf($x); };
for ($i = 0; $i < 3; $i++) { $f->__invoke($i); $g->__invoke($i); }
try { (function () { throw new Exception("x"); })->__invoke(); } catch (Exception $e) { }
file_put_contents(__DIR__ . "/invoke.out", "x");
echo "invoked\n";
PHP
for ini in "" "use_zend_observer=off"; do
  rm -f "$work"/vg.* "$work"/debug.log*
  run_php "$work/v2" $'LOG\n  jit_compatible_mode: off' "$ini\npath_to_debug_v1=$work/debug.log" "${vg[@]}" \
    "${PHP_BINARY:-php}" -n -d extension="$so" "$work/www/invoke.php"
  check_memory "Closure::__invoke with the debug log, ${ini:-observer}"
  grep -q "^invoked" <<<"$out" && grep -q "EF_0_NAME=i:file_put_contents," <<<"$events"
  check "Closure::__invoke with the debug log, ${ini:-observer}: the script runs, its write is judged" $? "$out / $events"
done

# Watched files, pipes and sockets, one closed by PHP itself and one left open, over two
# requests of one process and through module end, where PHP's tables are given back.
cat >"$work/www/writes.php" <<'PHP'
<?php
function writes($dir) {
    $f = fopen("$dir/file.txt", "w"); fwrite($f, "file bytes"); fseek($f, 0); fclose($f);
    file_put_contents("$dir/put.txt", "put bytes");
    $p = popen("cat > $dir/pipe.txt", "w"); fwrite($p, "pipe bytes"); pclose($p);
    @unlink("$dir/s.sock");
    $server = stream_socket_server("unix://$dir/s.sock");
    $c = stream_socket_client("unix://$dir/s.sock"); fwrite($c, "socket bytes"); fclose($c);
    $GLOBALS["left_open"] = fopen("$dir/open.txt", "w");
    fwrite($GLOBALS["left_open"], "left open");
}
writes(__DIR__);
echo "writes done\n";
PHP
rm -f "$work"/vg.*
product_extra='  blamer: on\n'
run_php "$work/v2" LOG "wrap_popen=on\nwrap_socket_transports=on" "${vg[@]}" php-cgi -n -d extension="$so" -T 2 \
  "$work/www/writes.php"
product_extra=''
check_memory "watched files, pipes and sockets over two requests"
[ "$(grep -c "writes done" <<<"$out")" -eq 2 ]
check "watched files, pipes and sockets under valgrind: both requests run" $? "$out"
for bytes in "file bytes" "put bytes" "pipe bytes" "socket bytes" "left open"; do
  [ "$(count_events "PHPFP_C=$(printf '%s' "$bytes" | base64 -w0)"$'\t')" -eq 2 ]
  check "watched files, pipes and sockets under valgrind: [$bytes] reported in both requests" $? "$events"
done

finish
