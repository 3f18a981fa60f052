#!/usr/bin/env bash
# vexa.so seeing what a script does through the engine's hooks, inside the real php and
# php-cgi: eval and include/require judged by rules, the call chain of user functions
# with the observer, with the execute hook and under opcache's tracing JIT, the
# information table, one chain per script in both hook modes, and no memory growth over
# many requests.
# Usage: php_engine_hooks_test.sh <vexa.so> <fake_agent> <chain_hash>
set -u
so="$1"
agent="$2"
chain_hash="$3"
source "$(dirname "$0")/php_protection_lib.sh"
source "$src/tests/module/fpm_runner.sh"
mkdir -p "$work/hooks" "$work/www/blocked" "$work/www/lib"
"$bin/sigforge" "$work/hooks/.rules.v2" "$src/tests/fixtures/module/hooks" >/dev/null 2>&1
ext=(-n -d extension="$so")
jit=(-d zend_extension=opcache -d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=16M
  -d opcache.protect_memory=1)

printf '<?php\necho "blocked file ran\\n";\nreturn 1;\n' >"$work/www/blocked/inc.php"
printf '<?php\necho "allowed file ran\\n";\nreturn 7;\n' >"$work/www/lib/inc.php"

# --- eval: blocked and logged, also behind a zero byte ---------------------------------------
cat >"$work/www/eval.php" <<'PHP'
<?php
$r = eval('echo "vexa_marker_eval ran\n"; return 5;');
echo "eval returned ", var_export($r, true), "\n";
$r = eval("/* \0 */ echo 'hidden vexa_marker_eval ran', \"\\n\"; return 6;");
echo "second eval returned ", var_export($r, true), "\n";
$r = eval('return 2 + 2;');
echo "plain eval returned ", var_export($r, true), "\n";
PHP
run_php "$work/hooks" BLOCK "" "$php" "${ext[@]}" "$work/www/eval.php"
! grep -q "marker_eval ran" <<<"$out" && grep -q "^eval returned false" <<<"$out" \
  && grep -q "^second eval returned false" <<<"$out" && grep -q "^plain eval returned 4" <<<"$out"
check "eval, BLOCK: neither marked source runs, the eval fails; other code runs" $? "rc=$rc $out"
[ "$(count_events 'rule=4001 recognizer=4 action=BLOCK name=eval ')" -eq 2 ]
check "eval, BLOCK: one event per marked eval, also when a zero byte comes first" $? "$events"

run_php "$work/hooks" LOG "" "$php" "${ext[@]}" "$work/www/eval.php"
grep -q "^vexa_marker_eval ran" <<<"$out" && grep -q "^eval returned 5" <<<"$out"
check "eval, LOG: the code runs" $? "rc=$rc $out"
grep "rule=4001 .*action=LOG name=eval " <<<"$events" | grep -q $'\tPHPFP_A=echo "vexa_marker_eval ran'
check "eval, LOG: the event carries the source as the argument" $? "$events"

# --- include and require of a path a rule names ---------------------------------------------
# kind | returns on block | the script goes on | engine message
include_cases=(
  "include|false|yes|Warning: include(): Failed opening '$work/www/blocked/inc.php' for inclusion"
  "include_once|false|yes|Warning: include_once(): Failed opening '$work/www/blocked/inc.php' for inclusion"
  "require|-|no|Fatal error: Uncaught Error: Failed opening required '$work/www/blocked/inc.php'"
  "require_once|-|no|Fatal error: Uncaught Error: Failed opening required '$work/www/blocked/inc.php'"
)
for c in "${include_cases[@]}"; do
  IFS='|' read -r kind returns goes_on message <<<"$c"
  cat >"$work/www/$kind.php" <<PHP
<?php
\$r = $kind __DIR__ . "/lib/inc.php";
echo "allowed returned ", var_export(\$r, true), "\n";
\$r = $kind __DIR__ . "/blocked/inc.php";
echo "blocked returned ", var_export(\$r, true), "\n";
PHP
  run_php "$work/hooks" BLOCK "" "$php" "${ext[@]}" "$work/www/$kind.php"
  grep -q "^allowed returned 7" <<<"$out" && ! grep -q "blocked file ran" <<<"$out" && grep -qF "$message" <<<"$out"
  check "$kind, BLOCK: the allowed file runs, the blocked one fails with the engine's message" $? "rc=$rc $out"
  if [ "$goes_on" = yes ]; then grep -q "^blocked returned $returns" <<<"$out"; else [ "$rc" -eq 255 ] && ! grep -q "^blocked returned" <<<"$out"; fi
  check "$kind, BLOCK: the script goes on: $goes_on" $? "rc=$rc $out"
  [ "$(count_events "rule=4002 recognizer=4 action=BLOCK name=$kind ")" -eq 1 ] && [ "$(count_events "PHPFP_A=.*/lib/inc.php")" -eq 0 ]
  check "$kind, BLOCK: one event under the rule's id, none for the allowed file" $? "$events"
done

# --- The call chain of user functions -------------------------------------------------------
cat >"$work/www/chain.php" <<'PHP'
<?php
function a() { b(); }
function b() { file_put_contents(__DIR__ . "/chain.out", "x"); }
a();
PHP
# JIT-compatible mode is on unless the product configuration turns it off.
no_jit_mode=$'LOG\n  jit_compatible_mode: off'
# label | module.ini | php options
chain_cases=(
  "observer||"
  "execute hook|use_zend_observer=off|"
  "observer under the tracing JIT||jit"
)
for c in "${chain_cases[@]}"; do
  IFS='|' read -r label ini opts <<<"$c"
  extra=()
  [ "$opts" = jit ] && extra=("${jit[@]}")
  run_php "$work/hooks" "$no_jit_mode" "$ini" "$cgi" "${ext[@]}" "${extra[@]}" -T 2 "$work/www/chain.php"
  names=$(grep "name=file_put_contents " <<<"$events" | tr '\t' '\n' | sed -n 's/^EF_[01]_NAME=//p')
  [ "$(grep -c '^i:file_put_contents,u:b,u:a$' <<<"$names")" -eq 2 ]
  check "call chain, $label: i:file_put_contents,u:b,u:a in both requests" $? "rc=$rc $out / $events"
  hashes=$(grep "name=file_put_contents " <<<"$events" | tr '\t' '\n' | sed -n 's/^EF_[01]_LAST_HASH=//p' | sort -u)
  [ "$(wc -l <<<"$hashes")" -eq 1 ] && [ -n "$hashes" ]
  check "call chain, $label: the same chain hash in every request" $? "$hashes"
  eval "hash_${opts:-plain}_${ini:+eh}=\$hashes"
done
run_php "$work/hooks" "$no_jit_mode" "" "$php" "${ext[@]}" "$work/www/chain.php"
[ "$(grep "name=file_put_contents " <<<"$events" | tr '\t' '\n' | sed -n 's/^EF_[01]_LAST_HASH=//p')" = "$hash_plain_" ]
check "call chain: the same chain hash in another process" $? "$events"
[ "$hash_plain_" = "$hash_jit_" ] && [ "$hash_plain_" = "$hash_plain_eh" ]
check "call chain: the same chain hash with the observer, the execute hook and the JIT" $? "$hash_plain_ $hash_plain_eh $hash_jit_"

# --- An unbound internal function calling back into user code ---------------------------------
# Internal methods find no stub. ArrayObject::uasort calls the bound uasort, whose callback
# calls a bound function: the ring names every call in the order it began, and every
# internal call ticks the call trace once it returned, after the calls it made (the debug
# log writes a line at each tick). Also a closure called through Closure::__invoke (an
# internal trampoline) and a closure made of a bound function (a handler of its own).
cat >"$work/www/callback.php" <<'PHP'
<?php
function cb($a, $b) { file_put_contents(__DIR__ . "/callback.out", "x"); return $a <=> $b; }
$o = new ArrayObject([2, 1]);
$o->uasort('cb');
file_put_contents(__DIR__ . "/callback.out", "y");
$c = function () { file_put_contents(__DIR__ . "/callback.out", "z"); };
$c->__invoke();
$s = strlen(...);
$s("abc");
file_put_contents(__DIR__ . "/callback.out", "w");
PHP
callback_names="i:file_put_contents,u:cb,i:uasort,i:ArrayObject::uasort,i:ArrayObject::__construct
i:file_put_contents,i:file_put_contents,u:cb,i:uasort,i:ArrayObject::uasort,i:ArrayObject::__construct
i:file_put_contents,u:{closure},i:Closure::__invoke,i:file_put_contents,i:file_put_contents,u:cb,i:uasort,i:ArrayObject::uasort,i:ArrayObject::__construct
i:file_put_contents,i:strlen,i:file_put_contents,u:{closure},i:Closure::__invoke,i:file_put_contents,i:file_put_contents,u:cb,i:uasort,i:ArrayObject::uasort,i:ArrayObject::__construct"
# The tick after Closure::__invoke names the active function: the closure it called with
# the observer (the engine observes no trampoline: the closure gives the trampoline's entry
# and tick); "main" with the internal-execute hook, which reads the trampoline's function
# after Closure::__invoke freed it.
callback_ticks="INTERN HOOK: ArrayObject::__construct
INTERN HOOK: file_put_contents
FUNC PARAMS file_put_contents:callback.out,x,
INTERN HOOK: file_put_contents
INTERN HOOK: uasort
INTERN HOOK: ArrayObject::uasort
INTERN HOOK: file_put_contents
FUNC PARAMS file_put_contents:callback.out,y,
INTERN HOOK: file_put_contents
INTERN HOOK: file_put_contents
FUNC PARAMS file_put_contents:callback.out,z,
INTERN HOOK: file_put_contents
INTERN HOOK: @invoke@
INTERN HOOK: strlen
INTERN HOOK: file_put_contents
FUNC PARAMS file_put_contents:callback.out,w,
INTERN HOOK: file_put_contents"
for c in "${chain_cases[@]}"; do
  IFS='|' read -r label ini opts <<<"$c"
  extra=()
  [ "$opts" = jit ] && extra=("${jit[@]}")
  rm -f "$work/debug.log"*
  run_php "$work/hooks" "$no_jit_mode" "$ini\npath_to_debug_v1=$work/debug.log" "$php" "${ext[@]}" "${extra[@]}" \
    "$work/www/callback.php"
  names=$(grep "name=file_put_contents " <<<"$events" | tr '\t' '\n' | sed -n 's/^EF_0_NAME=//p')
  [ "$names" = "$callback_names" ]
  check "unbound function calling back, $label: the ring names every call in the order it began" $? "$names"
  ticks=$(cat "$work/debug.log"* 2>/dev/null | sed "s/^\[[0-9.]*\] //; s|$work/www/||")
  invoked="{closure}"
  [ -n "$ini" ] && invoked=main
  [ "$ticks" = "${callback_ticks/@invoke@/$invoked}" ]
  check "unbound function calling back, $label: each internal call ticks the trace once it returned" $? "$ticks"
done

# --- One script, one chain ----------------------------------------------------------------------
# The chain keys the hash database, which serves every host whatever its hook mode: one
# script gives one chain with the observer and with the execute hook, and every event
# carries its own. The expected hashes come from the xxHash library alone (chain_hash),
# over each event's names with the argument counts of the calls (each script calls each
# function with one count).
mkdir -p "$work/chain"
"$bin/sigforge" "$work/chain/.rules.v2" "$src/tests/fixtures/module/chain" >/dev/null 2>&1
chain_ext=(-n -d extension=curl -d extension="$so")
chain_product=$'LOG\n  jit_compatible_mode: off\n  blamer: on'
argc_of() {
  case "$1" in
    *::__call | *::__callStatic | file_put_contents | fopen | strpos) echo 2 ;;
    curl_setopt) echo 3 ;;
    Fiber::start | Fiber::resume | Fiber::getReturn) echo 0 ;;
    *) echo 1 ;;
  esac
}
# Prints NAMES, LAST_HASH and LEN (tab-separated) of every event that carries a chain.
flow_lines() {
  awk -F'\t' '{ n = ""; h = ""; l = 0
    for (i = 1; i <= NF; i++) {
      if ($i ~ /^EF_[01]_NAME=/) n = substr($i, 11)
      else if ($i ~ /^EF_[01]_LAST_HASH=/) h = substr($i, 16)
      else if ($i ~ /^EF_[01]_LEN=/) l = substr($i, 10)
    }
    if (n != "") print n "\t" h "\t" l }' <<<"$events"
}
check_rehash() {  # label
  local bad="" names hash len counts entry entries
  while IFS=$'\t' read -r names hash len; do
    counts=""
    IFS=',' read -ra entries <<<"$names"
    for entry in "${entries[@]}"; do counts+="${counts:+,}$(argc_of "${entry#?:}")"; done
    { [ "${#entries[@]}" = "$len" ] && [ "$("$chain_hash" "$names" "$counts")" = "$hash" ]; } \
      || bad+=" [$names $hash LEN=$len]"
  done < <(flow_lines)
  [ -z "$bad" ] && [ -n "$(flow_lines)" ]
  check "$1: every event's names rehash to its own LAST_HASH with its LEN" $? "$bad"
}
# The names and final hash of the script's last file_put_contents event.
last_chain() { grep "name=file_put_contents " <<<"$events" | tail -n1 | tr '\t' '\n' | sed -n 's/^EF_[01]_\(NAME\|LAST_HASH\)=//p' | paste -sd' '; }
# Where each internal call ticked the call trace (the debug log writes a line at each tick;
# the active function it names differs between the modes and is left out).
ticks() { cat "$work/debug.log"* 2>/dev/null | sed -n 's/^\[[0-9.]*\] INTERN HOOK: .*/tick/p; s/^\[[0-9.]*\] FUNC PARAMS \([a-z_]*\):.*/params \1/p'; }

long_class=$(printf 'L%.0s' $(seq 1 300))
# The module reads a judged curl handle's URL with curl_getinfo itself: the script's own
# later curl_getinfo used to enter the ring twice with the observer.
cat >"$work/www/chain_curl.php" <<'PHP'
<?php
$h = curl_init("file:///dev/null");
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
curl_exec($h);
curl_getinfo($h);
file_put_contents(__DIR__ . "/chain.out", "x");
PHP
# A write-guarded open hashes the chain without texts; array_slice's event adds no entry
# and used to carry file_put_contents' names with its own LEN.
cat >"$work/www/chain_guard.php" <<'PHP'
<?php
file_put_contents(__DIR__ . "/chain.out", "a");
$fp = fopen(__DIR__ . "/chain2.out", "w");
array_slice([1], 0);
fclose($fp);
file_put_contents(__DIR__ . "/chain.out", "x");
PHP
# A generator used to enter the call that creates it with the execute hook, and so did
# Closure::__invoke on a generator closure; __call and __callStatic trampolines used to
# enter as u:M::foo too, cut to 255 bytes when copied.
cat >"$work/www/chain_generator.php" <<'PHP'
<?php
function gen($n) { for ($i = 0; $i < $n; $i++) yield $i; }
foreach (gen(3) as $v) { }
$c = function ($n) { for ($i = 0; $i < $n; $i++) yield $i; };
foreach ($c->__invoke(1) as $v) { }
file_put_contents(__DIR__ . "/chain.out", "x");
PHP
cat >"$work/www/chain_trampoline.php" <<PHP
<?php
class M { function __call(\$n, \$a) { return 1; } static function __callStatic(\$n, \$a) { return 2; } }
class $long_class { function __call(\$n, \$a) { return 3; } }
(new M)->foo(1, 2);
M::bar(1);
(new $long_class)->zzz(1);
file_put_contents(__DIR__ . "/chain.out", "x");
PHP
# Closures made of declared functions, called by Closure::__invoke: nested, throwing,
# through call_user_func and inside a fiber.
cat >"$work/www/chain_invoke.php" <<'PHP'
<?php
function inner($x) { return $x + 1; }
function outer($x) { $g = inner(...); return $g->__invoke($x) * 2; }
function thrower($x) { throw new Exception("t$x"); }
inner(0);
outer(0);
$f = outer(...);
$t = thrower(...);
for ($i = 0; $i < 3; $i++) {
  $f->__invoke($i);
  try { $t->__invoke($i); } catch (Exception $e) { }
  call_user_func([$f, '__invoke'], 1);
}
$fiber = new Fiber(function () use ($f) { Fiber::suspend($f->__invoke(5)); return $f->__invoke(6); });
$fiber->start();
$fiber->resume();
$fiber->getReturn();
file_put_contents(__DIR__ . "/chain.out", "x");
PHP
# script | names of its last file_put_contents event
script_chains=(
  "chain_curl|i:file_put_contents,i:curl_getinfo,i:curl_exec,i:curl_setopt,i:curl_init"
  "chain_guard|i:file_put_contents,i:fclose,i:fopen,i:file_put_contents"
  "chain_generator|i:file_put_contents,u:{closure},u:{closure},u:gen,u:gen,u:gen,u:gen"
  "chain_trampoline|i:file_put_contents,u:$long_class::__call,u:M::__callStatic,u:M::__call"
  "chain_invoke|i:file_put_contents,i:Fiber::getReturn,u:inner,i:Closure::__invoke,u:outer,i:Closure::__invoke,i:Fiber::resume,i:Fiber::suspend,u:inner,i:Closure::__invoke,u:outer,i:Closure::__invoke"
)
for c in "${script_chains[@]}"; do
  IFS='|' read -r script expected <<<"$c"
  finals=() traces=()
  # The hook modes of the chain cases above.
  for mode in "${chain_cases[@]}"; do
    IFS='|' read -r label ini opts <<<"$mode"
    label="$script, $label"
    extra=()
    [ "$opts" = jit ] && extra=("${jit[@]}" -d opcache.file_update_protection=0)
    rm -f "$work/debug.log"*
    run_php "$work/chain" "$chain_product" "$ini\npath_to_debug_v1=$work/debug.log" "$php" "${chain_ext[@]}" \
      "${extra[@]}" "$work/www/$script.php"
    check_rehash "$label"
    chain=$(last_chain)
    [ "${chain% *}" = "$expected" ]
    check "$label: the chain of the script's calls" $? "$chain"
    finals+=("$chain")
    traces+=("$(ticks | paste -sd' ')")
  done
  [ "$(printf '%s\n' "${finals[@]}" | sort -u | wc -l)" -eq 1 ]
  check "$script: the same chain with the observer, the execute hook and the JIT" $? "${finals[*]}"
  [ "$(printf '%s\n' "${traces[@]}" | sort -u | wc -l)" -eq 1 ]
  check "$script: the same ticks with the observer, the execute hook and the JIT" $? "${traces[*]}"
done

# Closure::__invoke calling a closure made of a declared function after the function's
# first call (such a closure shares the function's observer handlers): the trampoline's
# tick used to be lost with the observer, and its ring entry too with the ring switched
# off at a reload. The same entries and ticks as a real closure's, in every mode.
closure_script() {  # name, the closure's expression
  cat >"$work/www/$1.php" <<PHP
<?php
\$ini = "/usr/share/vexa-php-opts/module.ini";
if (getenv("RING_OFF") && strpos(file_get_contents(\$ini), "use_zend_observer=off") === false) {
  file_put_contents(\$ini, file_get_contents(\$ini) . "use_zend_observer=off\n");
  return;
}
function udf(\$x) { file_put_contents(__DIR__ . "/chain.out", "a"); return \$x; }
udf(0);
\$f = $2;
\$f->__invoke(1);
file_put_contents(__DIR__ . "/chain.out", "b");
PHP
}
closure_script closure_real 'function ($x) { file_put_contents(__DIR__ . "/chain.out", "a"); return $x; }'
closure_script closure_callable 'udf(...)'
closure_script closure_from_callable "Closure::fromCallable('udf')"
declare -A names_of ticks_of
# label | module.ini | command
closure_modes=(
  "observer||$php"
  "execute hook|use_zend_observer=off|$php"
  "ring off at a reload|config_reload_sec=0|env RING_OFF=1 $cgi -T 2"
)
for m in "${closure_modes[@]}"; do
  IFS='|' read -r label ini command <<<"$m"
  for script in closure_real closure_callable closure_from_callable; do
    rm -f "$work/debug.log"*
    # shellcheck disable=SC2086
    run_php "$work/chain" "$chain_product" "$ini\npath_to_debug_v1=$work/debug.log" $command "${chain_ext[@]}" \
      "$work/www/$script.php"
    chain=$(last_chain)
    names_of[$script]=${chain% *}
    ticks_of[$script]=$(ticks | paste -sd' ')
    [ "$script" = closure_real ] || check_rehash "$script, $label"
  done
  # Closure::fromCallable is a call of its own.
  real=${names_of[closure_real]} callable=${names_of[closure_callable]}
  [ "$callable" = "${real//\{closure\}/udf}" ] \
    && [ "${names_of[closure_from_callable]/i:Closure::fromCallable,/}" = "$callable" ]
  check "closure made of a declared function, $label: the ring entries of a real closure" $? \
    "$real / $callable / ${names_of[closure_from_callable]}"
  [ "${ticks_of[closure_callable]}" = "${ticks_of[closure_real]}" ] \
    && [ "$(grep -o tick <<<"${ticks_of[closure_from_callable]}" | wc -l)" \
      -eq "$(($(grep -o tick <<<"${ticks_of[closure_real]}" | wc -l) + 1))" ]
  check "closure made of a declared function, $label: the ticks of a real closure" $? \
    "${ticks_of[closure_real]} / ${ticks_of[closure_callable]} / ${ticks_of[closure_from_callable]}"
  grep -q "i:Closure::__invoke" <<<"$callable"
  check "closure made of a declared function, $label: Closure::__invoke is in the ring" $? "$callable"
done

# --- Keep the JIT --------------------------------------------------------------------------
cat >"$work/www/jit.php" <<'PHP'
<?php
echo opcache_get_status()["jit"]["on"] ? "jit on" : "jit off", "\n";
$r = eval('echo "vexa_marker_eval ran\n";');
echo "eval returned ", var_export($r, true), "\n";
PHP
run_php "$work/hooks" BLOCK "" "$php" "${ext[@]}" "${jit[@]}" "$work/www/jit.php"
grep -q "^jit on" <<<"$out" && grep -q "^eval returned false" <<<"$out" && [ "$(count_events 'rule=4001 .*action=BLOCK')" -eq 1 ]
check "default settings: the tracing JIT stays on and eval is still blocked" $? "rc=$rc $out / $events"
no_jit_block=$'BLOCK\n  jit_compatible_mode: off'
run_php "$work/hooks" "$no_jit_block" "use_zend_observer=off" "$php" "${ext[@]}" "${jit[@]}" "$work/www/jit.php"
grep -q "^jit off" <<<"$out" && grep -q "^eval returned false" <<<"$out"
check "observer off without JIT-compatible mode: the execute hook turns the JIT off" $? "rc=$rc $out"
run_php "$work/hooks" BLOCK "use_zend_observer=off" "$php" "${ext[@]}" "${jit[@]}" "$work/www/jit.php"
grep -q "^jit on" <<<"$out" && grep -q "^eval returned false" <<<"$out"
check "observer off in JIT-compatible mode: the JIT stays on" $? "rc=$rc $out"

# --- Runaway recursion with the execute hook -------------------------------------------------
# PHP keeps nested user calls on its own heap stack and ends a runaway recursion with its
# memory limit; the execute hook runs each user call one level deeper on the C stack, so it
# ends the request with a fatal error before that stack runs out, in a fiber too, and lets
# deep recursion that fits run as before. The shutdown functions still run, and the process
# serves its next request.
cat >"$work/www/recursion.php" <<'PHP'
<?php
register_shutdown_function(function () { echo "shutdown ran\n"; });
function depth($n) { return $n == 0 ? 0 : 1 + depth($n - 1); }
function forever($n) { return forever($n + 1); }
class Again { public function __destruct() { Again::__destruct(); } }
class Leaves { public $next; public function __destruct() { $this->next = new Again; } }
echo "deep ", depth(20000), "\n";
$fiber = new Fiber(function () { echo "deep in a fiber ", depth(5000), "\n"; });
$fiber->start();
switch ($argv[1] ?? getenv("RUNAWAY")) {
    case "call": forever(0); break;
    case "fiber": (new Fiber(function () { forever(0); }))->start(); break;
    case "destructor": $held = new Leaves; unset($held); break;
}
echo "not reached\n";
PHP
# php-cgi and php-fpm serve two requests in one process: the second starts from the first.
for how in call fiber destructor; do
  for runner in php php-cgi php-fpm; do
    expected=2
    case $runner in
      php)
        expected=1
        run_php "$work/hooks" "$no_jit_block" "use_zend_observer=off" "$php" "${ext[@]}" "$work/www/recursion.php" "$how"
        ;;
      php-cgi)
        run_php "$work/hooks" "$no_jit_block" "use_zend_observer=off" env RUNAWAY="$how" "$cgi" "${ext[@]}" -T 2 \
          "$work/www/recursion.php"
        ;;
      php-fpm)
        for n in 1 2; do
          fpm_request SCRIPT_FILENAME="$work/www/recursion.php" REQUEST_METHOD=GET REQUEST_URI="/recursion.php?n=$n" \
            RUNAWAY="$how"
        done
        run_fpm "$work/hooks" "$no_jit_block" "use_zend_observer=off"
        ;;
    esac
    [ "$(grep -c '^deep 20000$' <<<"$out")" -eq "$expected" ] && [ "$(grep -c '^deep in a fiber 5000$' <<<"$out")" -eq "$expected" ] \
      && [ "$(grep -c 'Maximum call stack size reached. Infinite recursion?' <<<"$out")" -eq "$expected" ] \
      && [ "$(grep -c '^shutdown ran$' <<<"$out")" -eq "$expected" ] && ! grep -q "not reached" <<<"$out"
    check "runaway recursion, $how, $runner, execute hook: a fatal error in every request, deep calls that fit run" $? "rc=$rc $out"
  done
done
# Without a rule set only the module-start pass-through execute function is in place.
mkdir -p "$work/no-rules"
run_php "$work/no-rules" "$no_jit_block" "use_zend_observer=off" "$php" "${ext[@]}" "$work/www/recursion.php" call
grep -q "Maximum call stack size reached. Infinite recursion?" <<<"$out" && grep -q "^shutdown ran$" <<<"$out"
check "runaway recursion without rules, pass-through execute function: the fatal error" $? "rc=$rc $out"

# --- The information table -----------------------------------------------------------------
# php -i and --ri print inside a request, after the rule set was loaded.
rows=("vexa param => Value" "vexa state => activated" "vexa mode => log" "vexa blamer => false"
  "vexa jit compatibility mode => enabled" "vexa zend observer mode => enabled (startup: enabled)"
  "vexa path to log data => sock:$work/agent.sock" "vexa log type => 2" "vexa send on shtdwn => 0"
  "vexa report on kill => 1" "vexa db-scan => OFF" "vexa build for => $("$php" -n -r 'echo PHP_VERSION;')"
  "vexa signs => 2026121702" "vexa signs path => /usr/share/vexa-php-opts/.rules.v2" "vexa pkg ver => 8.7.0")
for how in -i "--ri vexa"; do
  # shellcheck disable=SC2086
  run_php "$work/hooks" LOG "report_on_kill=on" "$php" "${ext[@]}" $how
  missing=""
  for r in "${rows[@]}"; do grep -qxF "$r" <<<"$out" || missing="$missing [$r]"; done
  [ -z "$missing" ] && ! grep -q "vexa hdb\|(note)" <<<"$out"
  check "php $how: every row of the vexa table" $? "missing:$missing $(grep '^vexa' <<<"$out")"
done
cat >"$work/www/info.php" <<'PHP'
<?php
phpinfo(INFO_MODULES);
PHP
echo "0:3:1234abcd" >"$work/chains.txt"
"$bin/hdbtool" make "$work/hooks/tv_v1.hdb" "0:1:$work/chains.txt" >/dev/null
run_php "$work/hooks" BLOCK "use_zend_observer=off" "$php" "${ext[@]}" "$work/www/info.php"
grep -q "^vexa state => activated" <<<"$out" && grep -q "^vexa mode => block" <<<"$out" \
  && grep -q "^vexa signs => 2026121702" <<<"$out" && grep -q "^vexa signs path => .*/.rules.v2" <<<"$out" \
  && grep -q "^vexa path to log data => sock:" <<<"$out" && grep -q "^vexa log type => 2" <<<"$out" \
  && grep -q "^vexa zend observer mode => disabled (startup: disabled)" <<<"$out"
check "phpinfo() in a request: the loaded rule set, the mode and the socket destination" $? "$out"
if [ -s "$work/hooks/tv_v1.hdb" ]; then
  grep -q "^vexa hdb ver => [0-9]" <<<"$out" && grep -q "^vexa hdb entries => 1$" <<<"$out"
  check "phpinfo() with a hash database: its date and entry count" $? "$out"
  rm -f "$work/hooks/tv_v1.hdb"
fi

# --- Internal methods inherited by a user class ----------------------------------------------
# Under the realistic rule set every write hashes its call chain. A user stream filter puts
# internal methods inherited by a user class into the chain; opcache keeps that class in
# shared memory, read-only under protect_memory (only once the script is older than
# file_update_protection: the script here is new, so that wait is switched off).
cat >"$work/www/user_filter.php" <<'PHP'
<?php
class upper_filter extends php_user_filter {
  function filter($in, $out, &$consumed, $closing): int {
    while ($bucket = stream_bucket_make_writeable($in)) {
      $bucket->data = strtoupper($bucket->data);
      $consumed += $bucket->datalen;
      stream_bucket_append($out, $bucket);
    }
    return PSFS_PASS_ON;
  }
}
stream_filter_register("upper", "upper_filter");
$fp = fopen(__DIR__ . "/filtered.out", "w");
stream_filter_append($fp, "upper");
fwrite($fp, "filtered text\n");
fclose($fp);
file_put_contents(__DIR__ . "/after_filter.out", "judged");
readfile(__DIR__ . "/filtered.out");
PHP
mkdir -p "$work/filter"
"$bin/sigforge" "$work/filter/.rules.v2" "$src/tests/fixtures/workloads/rules" >/dev/null 2>&1
run_php "$work/filter" BLOCK "" "$php" "${ext[@]}" "${jit[@]}" -d opcache.file_update_protection=0 \
  "$work/www/user_filter.php"
[ "$rc" -eq 0 ] && grep -q "^FILTERED TEXT$" <<<"$out"
check "a user stream filter under opcache's protected memory: no crash, the data filtered" $? "rc=$rc $out"

# The observer switched off in module.ini after start: shown as now off, on at startup.
cat >"$work/www/info_toggle.php" <<'PHP'
<?php
$ini = "/usr/share/vexa-php-opts/module.ini";
if (strpos(file_get_contents($ini), "use_zend_observer=off") === false) {
  file_put_contents($ini, "use_zend_observer=off\n", FILE_APPEND);
  echo "switched\n";
} else {
  phpinfo(INFO_MODULES);
}
PHP
run_php "$work/hooks" LOG "config_reload_sec=0" "$cgi" "${ext[@]}" -T 2 "$work/www/info_toggle.php"
grep -q "^switched" <<<"$out" && grep -q "<tr><td class=\"e\">vexa zend observer mode </td><td class=\"v\">disabled (startup: enabled) </td></tr>" <<<"$out" \
  && grep -q "Disabled at runtime. User-function tracking stopped (EF1 fallback)." <<<"$out"
check "observer switched off after start: the table shows both readings and the note" $? "$(grep -i 'observer' <<<"$out")"

# --- Many requests: includes, evals and closures without growth ---------------------------
cat >"$work/www/busy.php" <<'PHP'
<?php
for ($i = 0; $i < 20; $i++) {
  include __DIR__ . "/lib/inc.php";
  eval('$x = ' . $i . ';');
  $f = function ($n) use ($i) { return strlen(str_repeat("a", $n + $i)); };
  $f(3);
}
file_put_contents(__DIR__ . "/usage.txt", memory_get_usage() . "\n", FILE_APPEND);
PHP
rm -f "$work/www/usage.txt"
run_php "$work/hooks" LOG "" "$cgi" "${ext[@]}" -T 50 "$work/www/busy.php"
usage=$(cat "$work/www/usage.txt" 2>/dev/null)
[ "$rc" -eq 0 ] && [ "$(wc -l <<<"$usage")" -eq 50 ] && [ "$(sed -n 2p <<<"$usage")" = "$(tail -n1 <<<"$usage")" ]
check "php-cgi -T 50 with includes, evals and closures: memory_get_usage flat" $? "rc=$rc $(sort -u <<<"$usage" | head)"

finish
