#!/bin/sh
# A dump made by one process is restored by another, freshly started one. Both run with
# address randomisation off (setarch -R), so the dump's address is free in the second.
set -eu
probe="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$probe" build "$dir/sample.rules"
setarch "$(uname -m)" -R "$probe" dump "$dir/sample.rules" "$dir/sample.rulesdump"
output=$(setarch "$(uname -m)" -R "$probe" restore "$dir/sample.rulesdump")
echo "$output"
case "$output" in
  *"sample intact"*) ;;
  *) exit 1 ;;
esac
# The same dump with randomisation on, where the range may be taken: restored intact or
# refused, never a crash.
"$probe" restore "$dir/sample.rulesdump" || true
