#!/usr/bin/env bash
# Builds the empty-observer reference extension against the PHP that php-config names
# (the one installed here) and prints the path of the shared object.
# Usage: tests/bench/build_empty_observer.sh OUTPUT_DIRECTORY [php-config]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: build_empty_observer.sh OUTPUT_DIRECTORY [php-config]}
php_config=${2:-$(command -v php-config || command -v php-config8.2 || true)}
[ -n "$php_config" ] || { echo "build_empty_observer: php-config not found (php8.2-dev)" >&2; exit 1; }
mkdir -p "$out"
# shellcheck disable=SC2046
${CC:-cc} -O2 -fPIC -shared $("$php_config" --includes) \
  -o "$out/empty_observer.so" "$here/empty_observer.c"
echo "$out/empty_observer.so"
