#!/usr/bin/env bash
# What vexa costs PHP, in instructions counted by callgrind (no hardware counters needed),
# vexa loaded in BLOCK mode over a realistic rule set against plain PHP:
#   - Zend/bench.php from PHP's own source;
#   - a loop of 1,000,000 dynamic internal calls (strlen through a variable, str_replace,
#     array_map, preg_match), with the cost per call in instructions;
#   - one WordPress front-page render through php-cgi (Debian's WordPress and MariaDB).
# Prints one ratio per workload. A benchmark, not a test: it fails only when a workload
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
  vexa_sandbox_make "$work/vexa" BLOCK
  stack_enter_namespace "$0" --inside "$so" "$src" "$work"
  exit $?
fi

so=$2 src=$3 work=$4
export VEXA_BIN_DIR="$(dirname "$so")"
calls=1000000
trap 'stack_stop_all' EXIT
stack_prepare "$work/stack"
vexa_sandbox_mount "$work/vexa"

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

# compare NAME COMMAND...: runs it plain and with vexa (loaded where the command has {}),
# $runs times each, interleaved, and prints the ratio of the medians; sets $plain and
# $with. An application does some work only now and then, so its renders differ among
# themselves: with more than one run, the spread of the plain runs is printed too.
runs=1
compare() {
  local name=$1
  shift
  local plain_cmd=() vexa_cmd=() arg i
  for arg in "$@"; do
    if [ "$arg" = "{}" ]; then
      vexa_cmd+=(-d "extension=$so")
    else
      plain_cmd+=("$arg")
      vexa_cmd+=("$arg")
    fi
  done
  : > "$work/plain.counts"
  : > "$work/vexa.counts"
  for ((i = 0; i < runs; i++)); do
    instructions "$name-plain" "${plain_cmd[@]}" >> "$work/plain.counts"
    instructions "$name-vexa" "${vexa_cmd[@]}" >> "$work/vexa.counts"
  done
  median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  plain=$(median "$work/plain.counts")
  with=$(median "$work/vexa.counts")
  awk -v n="$name" -v p="$plain" -v w="$with" \
    'BEGIN { printf "%-24s plain %14d  vexa %14d  ratio %.4f (%+.2f %%)\n", n, p, w, w / p, (w / p - 1) * 100 }'
  if [ "$runs" -gt 1 ]; then
    sort -n "$work/plain.counts" | awk -v r="$runs" \
      '{ v[NR] = $1 } END { printf "%-24s medians of %d runs; plain runs spread over %.2f %%\n", "", r, (v[NR] / v[1] - 1) * 100 }'
  fi
}

echo "instructions (callgrind), vexa in BLOCK mode over tests/fixtures/workloads/rules:"

compare bench.php php8.2 -n {} "$src/Zend/bench.php"

cat > "$work/calls.php" <<EOF
<?php
\$len = 'strlen'; \$replace = 'str_replace'; \$map = 'array_map'; \$match = 'preg_match';
\$n = 0;
\$values = [1];
for (\$i = 0; \$i < $((calls / 4)); \$i++) {
    \$n += \$len('abcdef');
    \$s = \$replace('a', 'b', 'banana');
    \$m = \$map('abs', \$values);
    \$n += \$match('/an/', 'banana');
}
echo \$n, "\n";
EOF
compare "$calls dynamic calls" php8.2 -n {} "$work/calls.php"
awk -v p="$plain" -v w="$with" -v c="$calls" \
  'BEGIN { printf "%-24s %.1f instructions more per call with vexa\n", "", (w - p) / c }'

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
(export "${cgi_vars[@]}" && compare "WordPress front page" php-cgi8.2 -n "${cgi_ini[@]}" {})
grep -q 'Vexa Test Site' "$work/WordPress front page-vexa.out" || {
  echo "bench-overhead: the front page did not render with vexa" >&2
  exit 1
}
