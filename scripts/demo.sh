#!/usr/bin/env bash
# Shows what the build produced; grows into the end-to-end demo as the module does.
set -euo pipefail
build=${1:-build}
echo "Deliverables in $build/bin:"
ls -1 "$build/bin" 2>/dev/null | sed 's/^/  /'
if [ -f "$build/bin/vexa.so" ]; then
  echo
  echo "PHP with vexa loaded:"
  php -n -d extension="$PWD/$build/bin/vexa.so" -r 'echo "  vexa ", phpversion("vexa"), " on PHP ", PHP_VERSION, "\n";'
fi
