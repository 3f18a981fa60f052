#!/bin/bash
# dictdump over the fixed data directory, in a private mount namespace, on a storage made
# by rulepack mkbin from the rulepack fixture sources.
set -uo pipefail
. "$(dirname "$0")/../support/e2e_lib.sh"
run_private_root "$@"

data=/usr/share/vexa-php-opts
mkdir -p "$data"
bin=$VEXA_BIN_DIR/dictdump

# No rule set: the error line and status 1.
err=$("$bin" 2>&1 >/dev/null); rc=$?
[ $rc -eq 1 ] || fail "no rules: exit $rc"
[ "$err" = "Error: reading of binary file" ] || fail "no rules: '$err'"

build=$(mktemp -d)
cp -r "$VEXA_SOURCE_DIR/tests/fixtures/rulepack/sources/." "$build"
(cd "$build" && "$VEXA_BIN_DIR/rulepack" mkbin) || fail "mkbin failed"
cp "$build/.rules" "$data/.rules"
touch "$data/.vexa-lock"
rm -rf "$build"

# listing OPTION HEADER EXPECTED-SORTED-LINES...
listing() {
    local option=$1 header=$2; shift 2
    local out
    out=$("$bin" $option); local rc=$?
    [ $rc -eq 0 ] || fail "dictdump $option exits $rc"
    [ "$(sed -n 1p <<<"$out")" = "Dictionary ver: 3" ] || fail "dictdump $option: first line '$(sed -n 1p <<<"$out")'"
    [ "$(sed -n 2p <<<"$out")" = "$header" ] || fail "dictdump $option: header '$(sed -n 2p <<<"$out")'"
    local got want
    got=$(tail -n +3 <<<"$out" | sort)
    want=$(printf '%s\n' "$@" | sort)
    [ "$got" = "$want" ] || fail "dictdump $option lines:
$got
expected:
$want"
}
listing -g $'ID\tGroupName' $'1\tmain'
listing -gx $'ID\tGroupName' $'1\tmain'
listing -f $'ID\tFuncName' $'a\tfile_get_contents' $'a\tfread' $'b\tsystem' $'c\tinclude' $'d\tfopen' \
    $'e\texec' $'d\tfile'
# The letter a is printed once, with whichever of its functions the map meets first.
out=$("$bin")
a_line=$(grep -c $'^a\t' <<<"$out")
[ "$a_line" = 1 ] || fail "letter a printed $a_line times"
first_a=$(grep $'^a\t' <<<"$out")
listing "" $'ID\tMnemo' "$first_a" $'b\tsystem' $'c\tinclude' $'d\tfile' $'e\texec'
case "$first_a" in $'a\tfile_get_contents' | $'a\tfread') ;; *) fail "letter a: '$first_a'" ;; esac

# With a .rules.v2 rule database beside it, that one is loaded: it has no older name
# tables, so each listing is its two header lines.
v2src=$(mktemp -d)
cp -r "$VEXA_SOURCE_DIR/tests/fixtures/rulepack/sources/." "$v2src"
cp "$v2src/params_pattern_list" "$v2src/params_pattern_list.ini"
"$VEXA_BIN_DIR/sigforge" "$data/.rules.v2" "$v2src" >/dev/null 2>&1 || fail "sigforge failed"
rm -rf "$v2src"
for option in "" -f -g; do
    lines=$("$bin" $option | wc -l)
    [ "$lines" = 2 ] || fail "dictdump $option with .rules.v2 printed $lines lines"
done

[ $E2E_FAILS -eq 0 ] && echo "dictdump ok"
exit $E2E_FAILS
