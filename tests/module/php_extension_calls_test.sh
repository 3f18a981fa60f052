#!/usr/bin/env bash
# Internal functions of the extensions a host loads, called with vexa.so over the workload
# rule set: intl's IntlBreakIterator::next() lowers its own frame's argument count when its
# optional argument is null, and PHP finds the link of an observed internal frame by that
# count. SPL refuses spl_autoload_call() as an autoloader by its handler: behind a stub it
# was taken, and the next autoload called itself until the stack ran out. In php, php-cgi
# and php-fpm, LOG and BLOCK, with and without opcache and its tracing JIT, the script
# prints what plain PHP prints and ends cleanly, request end too.
# Usage: php_extension_calls_test.sh <vexa.so> <fake_agent>
set -u
so="$1"
agent="$2"
source "$(dirname "$0")/php_protection_lib.sh"
source "$src/tests/module/fpm_runner.sh"
source "$src/tests/workloads/vexa_sandbox.sh"

host=(-n -d extension=intl)
jit=(-d zend_extension=opcache -d opcache.enable=1 -d opcache.enable_cli=1 -d opcache.protect_memory=1
  -d opcache.jit=tracing -d opcache.jit_buffer_size=16M)
if ! "$php" "${host[@]}" -r 'exit(class_exists("IntlBreakIterator") ? 0 : 1);' 2>/dev/null || ! fpm_available; then
  echo "FAIL: needs PHP's intl extension and php-fpm (scripts/install-deps.sh installs them)"
  exit 1
fi
mkdir -p "$work/rules" "$work/www"
"$bin/sigforge" "$work/rules/.rules.v2" "$(vexa_sandbox_rules_dir)" >/dev/null 2>&1
cat >"$work/www/extension_calls.php" <<'PHP'
<?php
$bi = IntlBreakIterator::createWordInstance('en');
$bi->setText("hello brave new world");
$bi->first();
echo $bi->next(null), "\n";
try {
  spl_autoload_register('spl_autoload_call');
} catch (ValueError $e) {
  echo $e->getMessage(), "\n";
}
var_dump(class_exists('NoSuchClass'));
echo function_exists('opcache_get_status') && opcache_get_status()['jit']['on'] ? "jit on\n" : "jit off\n";
PHP
script="$work/www/extension_calls.php"

# Two requests of one php-fpm worker: the second starts from what the first one's end left.
for sapi in php php-cgi php-fpm; do
  for opcache in off on; do
    opts=("${host[@]}")
    [ "$opcache" = on ] && opts+=("${jit[@]}")
    case $sapi in
      php) cmd=("$php" "${opts[@]}") ;;
      php-cgi) cmd=("$cgi" "${opts[@]}") ;;
    esac
    if [ "$sapi" = php-fpm ]; then
      # The responses' bodies, one after the other.
      plain=$("$php" "${opts[@]}" "$script" 2>&1)$'\n'$("$php" "${opts[@]}" "$script" 2>&1)
    else
      plain=$("${cmd[@]}" "$script" 2>&1)
    fi
    grep -q "^5$" <<<"$plain" && grep -q "must not be the spl_autoload_call() function" <<<"$plain" &&
      grep -q "^jit $opcache$" <<<"$plain"
    check "$sapi, opcache $opcache, plain PHP: the word boundary 5, spl_autoload_call refused, JIT $opcache" $? "$plain"
    for mode in LOG BLOCK; do
      label="$sapi, opcache $opcache, $mode"
      if [ "$sapi" = php-fpm ]; then
        for n in 1 2; do
          fpm_request SCRIPT_FILENAME="$script" REQUEST_METHOD=GET REQUEST_URI="/extension_calls.php?n=$n"
        done
        run_fpm "$work/rules" "$mode" "" "${opts[@]}"
      else
        run_php "$work/rules" "$mode" "" "${cmd[@]}" -d extension="$so" "$script"
      fi
      [ "$rc" -eq 0 ] && [ "$out" = "$plain" ]
      check "$label: prints what plain PHP prints and exits 0" $? "rc=$rc [$out], plain: [$plain]"
      ! grep -q "action=BLOCK" <<<"$events" && [ "$(tail -n1 <<<"$events")" = end ]
      check "$label: nothing blocked, every event whole" $? "$events"
    done
  done
done

finish
