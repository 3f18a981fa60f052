#!/usr/bin/env bash
# What vexa costs PHP, in instructions counted by callgrind (no hardware counters needed),
# vexa loaded in BLOCK mode over a realistic rule set, side by side in one run with:
#   - plain PHP (`php -n`, no extension);
#   - the floor: tests/bench/empty_observer.c, an extension whose observer begin handler
#     does nothing for every user function. What it adds is PHP's own observer dispatch,
#     which any extension that records every user call with the JIT on pays; it is built
#     here, against the installed PHP.
# Workloads:
#   - Zend/bench.php from PHP's own source;
#   - 1,000,000 dynamic internal calls, `$f = 'strlen'; $f('abc')`, also with vexa's
#     use_zend_observer=off (no user calls recorded);
#   - one WordPress front-page render through php-cgi (Debian's WordPress and MariaDB);
#   - one process start, `php -n -r ''`.
# Prints the counts, the ratios vexa/plain and vexa/floor, the instructions per call and
# each goal beside its figure. A benchmark, not a test: it fails only when a workload
# cannot run. Runs in a private mount and network namespace; nothing on the machine changes.
# Usage: scripts/bench-overhead.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
export VEXA_SOURCE_DIR="$root" VEXA_BIN_DIR="$root/$build/bin"
source "$root/tests/workloads/vexa_sandbox.sh"
source "$root/tests/wordpress/web_stack.sh"

if [ "${1:-}" != --inside ]; then
  so="$VEXA_BIN_DIR/vexa.so"
  [ -f "$so" ] || { echo "bench-overhead: $so is not built (make build)" >&2; exit 1; }
  src=$(bash "$root/tests/phpt/php_source.sh")
  work=$(mktemp -d /tmp/vexa-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  chmod 0755 "$work"
  floor=$(bash "$root/tests/bench/build_empty_observer.sh" "$work/floor") || {
    echo "bench-overhead: the empty-observer extension did not build" >&2
    exit 1
  }
  vexa_sandbox_make "$work/vexa" BLOCK
  stack_enter_namespace "$0" --inside "$so" "$src" "$work" "$floor"
  exit $?
fi

so=$2 src=$3 work=$4 floor=$5
export VEXA_BIN_DIR="$(dirname "$so")"
calls=1000000
trap 'stack_stop_all' EXIT
stack_prepare "$work/stack"
vexa_sandbox_mount "$work/vexa"
# PHP's start-up work depends a little on the directory it starts in: always the same one.
cd "$work"

# instructions NAME COMMAND...: instructions the command executes, whole process.
instructions() {
  local name=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/$name.callgrind" "$@" \
    > "$work/$name.out" 2> "$work/$name.valgrind" || {
    echo "bench-overhead: $name did not run:" >&2
    tail -n 20 "$work/$name.out" "$work/$name.valgrind" >&2
    return 1
  }
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$work/$name.callgrind" | head -n 1
}

# The configurations: the PHP options that load each one's extension, and vexa's
# module.ini (read at module start, so it is written before each run).
extension_options() {
  case $1 in
    plain) ;;
    floor) echo "-d extension=$floor" ;;
    vexa | vexa_observer_off) echo "-d extension=$so" ;;
  esac
}
module_ini="$work/vexa/data/module.ini"
configure() {
  if [ "$1" = vexa_observer_off ]; then
    printf 'use_zend_observer=off\n' > "$module_ini"
  else
    rm -f "$module_ini"
  fi
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure NAME CONFIGURATION... -- COMMAND...: runs the command (the extension's options
# where it has {}) $runs times per configuration, interleaved, and sets count[CONFIG] to
# the median. An application does some work only now and then, so its renders differ
# among themselves: with more than one run, the spread of the plain runs is printed.
declare -A count
runs=1
measure() {
  local name=$1 c i arg
  shift
  local configs=()
  while [ "$1" != -- ]; do configs+=("$1"); shift; done
  shift
  for c in "${configs[@]}"; do : > "$work/$name.$c.counts"; done
  for ((i = 0; i < runs; i++)); do
    for c in "${configs[@]}"; do
      local cmd=()
      for arg in "$@"; do
        # shellcheck disable=SC2207
        if [ "$arg" = "{}" ]; then cmd+=($(extension_options "$c")); else cmd+=("$arg"); fi
      done
      configure "$c"
      instructions "$name-$c" "${cmd[@]}" >> "$work/$name.$c.counts"
    done
  done
  configure vexa
  for c in "${configs[@]}"; do count[$c]=$(median "$work/$name.$c.counts"); done
  if [ "$runs" -gt 1 ]; then
    sort -n "$work/$name.plain.counts" | awk -v n="$name" -v r="$runs" \
      '{ v[NR] = $1 } END { printf "%-12s medians of %d runs; plain runs spread over %.2f %%\n", n, r, (v[NR] / v[1] - 1) * 100 }'
  fi
}

# User calls of the floor's last run: PHP calls its begin handler once per user call,
# and callgrind counts the calls from each caller ("(Nx)").
user_calls() {
  callgrind_annotate --tree=caller --threshold=100 "$work/$1-floor.callgrind" 2> /dev/null | awk '
    /^$/ { n = 0 }
    / < / { if (match($0, /\(([0-9,]+)x\)/)) { c = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", c); n += c } }
    /\* .*:empty_observer_begin / { calls = n }
    END { print calls + 0 }'
}

row() {  # label, plain, floor (or -), vexa
  awk -v l="$1" -v p="$2" -v f="$3" -v w="$4" 'BEGIN {
    if (f == "-") printf "%-22s %15d %15s %15d %8s %10.4f %10s\n", l, p, "", w, "", w / p, ""
    else printf "%-22s %15d %15d %15d %+7.2f%% %10.4f %10.4f\n", l, p, f, w, (f / p - 1) * 100, w / p, w / f }'
}
goal() {  # text, figure, bound: prints the figure against its goal
  awk -v t="$1" -v x="$2" -v b="$3" 'BEGIN {
    printf (x < 1000 ? "  %-62s %12.4f <= %-9s %s\n" : "  %-62s %12d <= %-9s %s\n"), t, x, b, (x <= b ? "met" : "NOT MET") }'
}

echo "instructions (callgrind), vexa in BLOCK mode over tests/fixtures/workloads/rules;"
echo "floor: PHP's observer dispatch under an empty begin handler for every user call"
echo "(tests/bench/empty_observer.c)"
printf '%-22s %15s %15s %15s %8s %10s %10s\n' workload plain floor vexa floor vexa/plain vexa/floor

measure bench plain floor vexa -- php8.2 -n {} "$src/Zend/bench.php"
row bench.php "${count[plain]}" "${count[floor]}" "${count[vexa]}"
bench_plain=${count[plain]} bench_floor=${count[floor]} bench_vexa=${count[vexa]}
bench_user_calls=$(user_calls bench)

cat > "$work/calls.php" <<EOF
<?php
\$f = 'strlen';
\$n = 0;
for (\$i = 0; \$i < $calls; \$i++) {
    \$n += \$f('abc');
}
echo \$n, "\n";
EOF
measure calls plain floor vexa vexa_observer_off -- php8.2 -n {} "$work/calls.php"
row "$calls \$f('abc')" "${count[plain]}" "${count[floor]}" "${count[vexa]}"
row "  use_zend_observer=off" "${count[plain]}" - "${count[vexa_observer_off]}"
calls_plain=${count[plain]} calls_floor=${count[floor]} calls_vexa=${count[vexa]}
calls_off=${count[vexa_observer_off]}

stack_start_db
stack_start_nginx
stack_start_fpm
stack_install_site
stack_stop_fpm
cgi_vars=(REQUEST_METHOD=GET SCRIPT_FILENAME="$STACK_WP/index.php" SCRIPT_NAME=/index.php
  REQUEST_URI=/ QUERY_STRING= HTTP_HOST=localhost SERVER_NAME=localhost SERVER_PORT=80
  REDIRECT_STATUS=200 GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 PHP_INI_SCAN_DIR=)
cgi_ini=()
for e in "${STACK_PHP_EXTENSIONS[@]}"; do cgi_ini+=(-d "extension=$e"); done
# One render first, so the site's first-visit work is not in the figure.
env -i "${cgi_vars[@]}" php-cgi8.2 -n "${cgi_ini[@]}" > "$work/warm.html"
grep -q 'Vexa Test Site' "$work/warm.html" || { echo "bench-overhead: the front page did not render" >&2; exit 1; }
# valgrind follows no exec, so the request's variables are set around it.
runs=5
export "${cgi_vars[@]}"
measure wordpress plain floor vexa -- php-cgi8.2 -n "${cgi_ini[@]}" {}
export -n "${cgi_vars[@]%%=*}"
for c in floor vexa; do
  grep -q 'Vexa Test Site' "$work/wordpress-$c.out" || {
    echo "bench-overhead: the front page did not render with $c" >&2
    exit 1
  }
done
row "WordPress front page" "${count[plain]}" "${count[floor]}" "${count[vexa]}"
wp_plain=${count[plain]} wp_floor=${count[floor]} wp_vexa=${count[vexa]}
wp_user_calls=$(user_calls wordpress)

runs=1
measure start plain vexa -- php8.2 -n {} -r ''
row "php -n -r ''" "${count[plain]}" - "${count[vexa]}"
start_plain=${count[plain]} start_vexa=${count[vexa]}
# Shared objects whose initialisers run at start: the libraries a start loads.
libraries() { LD_DEBUG=files "$@" 2>&1 > /dev/null | grep -c 'calling init:' || true; }
libs_plain=$(libraries php8.2 -n -r '')
libs_vexa=$(libraries php8.2 -n -d "extension=$so" -r '')

echo
echo "per call:"
awk -v p="$bench_plain" -v f="$bench_floor" -v w="$bench_vexa" -v u="$bench_user_calls" 'BEGIN {
  printf "  bench.php, %d user calls: floor %.1f instructions per user call over plain (PHP'"'"'s),\n", u, (f - p) / u
  printf "    vexa %.1f over plain, %.1f over the floor (vexa'"'"'s own)\n", (w - p) / u, (w - f) / u }'
awk -v p="$wp_plain" -v f="$wp_floor" -v w="$wp_vexa" -v u="$wp_user_calls" 'BEGIN {
  printf "  WordPress, %d user calls: floor %.1f instructions per user call over plain, vexa %.1f over the floor\n", u, (f - p) / u, (w - f) / u }'
awk -v p="$calls_plain" -v f="$calls_floor" -v w="$calls_vexa" -v o="$calls_off" -v n="$calls" 'BEGIN {
  printf "  dynamic internal calls: floor %.1f, vexa %.1f, vexa use_zend_observer=off %.1f instructions per call over plain\n", (f - p) / n, (w - p) / n, (o - p) / n }'
awk -v p="$start_plain" -v w="$start_vexa" -v lp="$libs_plain" -v lw="$libs_vexa" 'BEGIN {
  printf "  process start: vexa %+d instructions; %d shared objects initialised, %d plain\n", w - p, lw, lp }'

echo
echo "goals:"
goal "bench.php vexa / floor" "$(awk -v f="$bench_floor" -v w="$bench_vexa" 'BEGIN { print w / f }')" 1.025
goal "module cost per dynamic internal call (observer off - plain)" \
  "$(awk -v p="$calls_plain" -v o="$calls_off" -v n="$calls" 'BEGIN { print (o - p) / n }')" 50
goal "process start, instructions added by vexa" "$((start_vexa - start_plain))" 3000000
goal "WordPress render vexa / floor" "$(awk -v f="$wp_floor" -v w="$wp_vexa" 'BEGIN { print w / f }')" 1.01
