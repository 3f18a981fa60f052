#!/usr/bin/env bash
# The module's cost on PHP, counted in instructions by callgrind: a PHP script run with
# plain `php -n` and with vexa.so (LOG mode, the sample rule set), for each setting given.
# Not a test: it prints the counts and the overhead in percent.
# Usage: module_overhead_bench.sh <vexa.so> <build/bin> <script.php> [module.ini line]...
#   e.g. module_overhead_bench.sh build/bin/vexa.so build/bin Zend/bench.php "" "use_zend_observer=off"
# <script.php> "loop" stands for the 1,000,000 dynamic internal calls below.
set -eu
so=$(realpath "$1")
bin=$(realpath "$2")
script="$3"
shift 3
[ "$#" -gt 0 ] || set -- ""
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/vexa-overhead.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ "$script" = loop ]; then
  script="$work/loop.php"
  cat >"$script" <<'PHP'
<?php
$f = "strlen";
$n = 0;
for ($i = 0; $i < 1000000; $i++) { $n += $f("abc"); }
echo $n, "\n";
PHP
fi
script=$(realpath "$script")
mkdir -p "$work/data" "$work/conf"
"$bin/sigforge" "$work/data/.rules.v2" "$src/tests/fixtures/sigforge/sample" >/dev/null
printf 'TAVRIN:\n  mode: LOG\n' >"$work/conf/zentrix-merged.config"

instructions() {  # php options...
  rm -f "$work"/cg.*
  unshare -m --propagation private bash -c '
    data=$1 conf=$2; shift 2
    mkdir -p /usr/share/vexa-php-opts /etc/sysconfig/zentrix
    mount --bind "$data" /usr/share/vexa-php-opts && mount --bind "$conf" /etc/sysconfig/zentrix || exit 90
    exec "$@"' _ "$work/data" "$work/conf" \
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" php -n "$@" "$script" >/dev/null 2>"$work/vg.log"
  sed -n 's/^summary: //p' "$work/cg.out"
}

plain=$(instructions)
echo "plain php -n: $plain"
for ini in "$@"; do
  printf 'path_to_log_new=%s/events.log\n%b\n' "$work" "$ini" >"$work/data/module.ini"
  with=$(instructions -d extension="$so")
  awk -v p="$plain" -v w="$with" -v s="${ini:-defaults}" \
    'BEGIN { printf "vexa (%s): %d (+%.2f%%)\n", s, w, (w - p) * 100.0 / p }'
done
