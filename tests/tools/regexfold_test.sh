#!/bin/bash
# regexfold over its fixed paths, in a private mount namespace.
set -uo pipefail
. "$(dirname "$0")/../support/e2e_lib.sh"
run_private_root "$@"

in_dir=/etc/sysconfig/zentrix/malware-filters-admin-conf
input=$in_dir/tv-combined.txt
out_dir=/usr/share/vexa-php-opts
output=$out_dir/tv-combined-compiled
mkdir -p "$in_dir" "$out_dir"
bin=$VEXA_BIN_DIR/regexfold

# No list: exit 0 and an old pattern is removed.
echo stale >"$output"
"$bin" || fail "missing list exits $?"
[ -e "$output" ] && fail "missing list leaves the old pattern"

# Only empty lines (LF and CR/LF): no pattern, exit 0.
printf '\n\r\n\n' >"$input"
"$bin" || fail "empty lines exit $?"
[ -e "$output" ] && fail "empty lines write a pattern"

# CR/LF lines compile exactly like LF lines; mode 0644; a matching test text.
printf 'evil[0-9]+\nba(d|r)\nx\n' >"$input"
msg=$("$bin" bar) || fail "LF list exits $?"
[ "$msg" = "bar match" ] || fail "test text: got '$msg'"
[ "$(stat -c %a "$output")" = 644 ] || fail "mode $(stat -c %a "$output")"
cp "$output" /tmp/regexfold.lf.$$
printf 'evil[0-9]+\r\nba(d|r)\r\nx\r\n' >"$input"
msg=$("$bin" nothing-here) || fail "CR/LF list exits $?"
[ "$msg" = "nothing-here no match" ] || fail "non-matching text: got '$msg'"
cmp -s "$output" /tmp/regexfold.lf.$$ || fail "CR/LF lines compile differently"
rm -f /tmp/regexfold.lf.$$
# The one-character line compiles as itself: "x" matches (first alternative is grouped).
msg=$("$bin" x)
[ "$msg" = "x match" ] || fail "one-character line: got '$msg'"
ls "$out_dir" | grep -q tmp && fail "temporary file left behind"

# A bad line: message naming the output path, exit 255, no pattern file at all.
printf 'good\n(unbalanced\n' >"$input"
err=$("$bin" good 2>&1 >/dev/null); rc=$?
[ $rc -eq 255 ] || fail "bad line exits $rc"
[ "$err" = "Can't compile $output regex" ] || fail "bad line message '$err'"
[ -e "$output" ] && fail "bad line leaves a pattern"
[ -z "$(ls "$out_dir")" ] || fail "bad line leaves files: $(ls "$out_dir")"

[ $E2E_FAILS -eq 0 ] && echo "regexfold ok"
exit $E2E_FAILS
