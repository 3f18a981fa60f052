#!/bin/bash
# mnemolist prints its header and the 59 rows in table order, byte for byte.
set -euo pipefail
out=$(mktemp); trap 'rm -f "$out"' EXIT
"$VEXA_BIN_DIR/mnemolist" ignored arguments >"$out"
diff -u "$VEXA_SOURCE_DIR/tests/fixtures/tools/mnemolist.expected" "$out"
echo "mnemolist ok"
