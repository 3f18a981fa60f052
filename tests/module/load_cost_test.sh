#!/usr/bin/env bash
# What loading vexa.so costs every PHP process: the libraries it names and maps. libcurl
# (with its two dozen dependencies), libcmph and libxxhash must not be loaded at a PHP
# start, rules in BLOCK mode and all; libcurl comes with the first remote lookup (the
# write-guard tests make one), libcmph with the first hash-database lookup.
# Usage: load_cost_test.sh <vexa.so>
set -euo pipefail
so=$(realpath "$1")
source "$(dirname "$0")/../support/e2e_lib.sh"
source "$(dirname "$0")/../workloads/vexa_sandbox.sh"
php="${PHP_BINARY:-php}"

if [ "${2:-}" != --inside ]; then
  e2e_temp_dir work /tmp/vexa-load-cost.XXXXXX
  chmod 0755 "$work"
  vexa_sandbox_make "$work/vexa" BLOCK
  needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in libcurl libcmph libxxhash; do
    if grep -q "^$lib" <<< "$needed"; then fail "vexa.so names $lib"; else pass "vexa.so does not name $lib"; fi
  done
  unshare -m --propagation private bash "$0" "$so" --inside "$work" || E2E_FAILS=$((E2E_FAILS + 1))
  e2e_summary "load_cost (library)"
  exit $?
fi

work=$3
vexa_sandbox_mount "$work/vexa"
cat > "$work/maps.php" <<'PHP'
<?php
// The shared objects this process has mapped, one per line.
$seen = [];
foreach (file('/proc/self/maps') as $line) {
    if (preg_match('#\s(/\S+\.so[.\d]*)$#', trim($line), $m)) $seen[basename($m[1])] = true;
}
echo implode("\n", array_keys($seen)), "\n";
PHP
"$php" -n -d "extension=$so" "$work/maps.php" > "$work/maps.txt" 2>&1
expect_grep "the module is loaded" vexa.so "$work/maps.txt"
for lib in libcurl libcmph libxxhash libgnutls libnghttp2 libssh2; do
  if grep -q "^$lib" "$work/maps.txt"; then fail "$lib is mapped at a PHP start"; else pass "$lib is not mapped at a PHP start"; fi
done
e2e_summary "load_cost (PHP start)"
