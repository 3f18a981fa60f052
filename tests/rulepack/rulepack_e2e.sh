#!/bin/bash
# rulepack end to end: the real binary on small source directories.
set -uo pipefail
bin=$VEXA_BIN_DIR/rulepack
fixtures=$VEXA_SOURCE_DIR/tests/fixtures/rulepack
. "$(dirname "$0")/../support/e2e_lib.sh"
e2e_temp_dir work
# run NAME CMD...: runs in the current directory, keeps stdout, stderr and the status.
run() { "$@" >"$work/out" 2>"$work/err"; rc=$?; out=$(cat "$work/out"); err=$(cat "$work/err"); }
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit $rc, expected $1 (stdout '$out', stderr '$err')"; }
fresh_sources() { rm -rf "$work/src"; cp -r "$fixtures/sources" "$work/src"; cd "$work/src"; }

# --- usage -----------------------------------------------------------------------------
cd "$work"
run "$bin"
expect_rc 0 "no arguments"
printf -v usage 'Usage:\n  rulepack mkbin\n\tcreate .rules file from sources\n  rulepack mkdump binfile dumpfile\n\tcreate dump for mmap from the preivous step .rules file\n  rulepack qtest dumpfile\n\tdumpfile quicktest\n  rulepack test dumpfile\n\tdumpfile more thorough integrity test\n  rulepack rwldump rules_whitelist_file\n\tdump rules whitelist file (v3, v4) content as yaml\n  rulepack mksbins rulesfile\n       create per script rules files'
printf '%s' "$usage" >"$work/usage.expected"
cmp -s "$work/out" "$work/usage.expected" || fail "usage text differs: $(diff "$work/out" "$work/usage.expected")"
run "$bin" mkdump only-one
expect_rc 0 "mkdump with one argument"
cmp -s "$work/out" "$work/usage.expected" || fail "mkdump with one argument does not print the usage"

# --- mkbin, mkdump, qtest, test ----------------------------------------------------------
fresh_sources
run "$bin" mkbin
expect_rc 0 "mkbin"
[ -f .rules ] || fail "mkbin made no .rules"
[ -e .rules.raw ] && fail "mkbin left .rules.raw"
[ "$(od -An -tu1 -N1 .rules | tr -d ' ')" = 28 ] || fail "format byte is not 28"
[ "$(stat -c %a .rules)" = 644 ] || fail ".rules mode $(stat -c %a .rules)"

run "$bin" mkdump .rules .rulesdump
expect_rc 0 "mkdump"
[ "$out" = "Create .rulesdump [.rulesdump.tmp] file... done" ] || fail "mkdump says '$out'"
[ -e .rulesdump.tmp ] && fail "mkdump left its temporary file"
run "$bin" qtest .rulesdump
expect_rc 0 "qtest"
[ "$out" = "quick test mmap .rulesdump file... success" ] || fail "qtest says '$out'"
run "$bin" test .rulesdump
expect_rc 0 "test"
[ "$out" = "integrity test mmap .rulesdump file... success" ] || fail "test says '$out' / '$err'"

# test skips the checks that need the builder's own reading of rules.yaml: an edited preffix
# letter passes; a missing rules.yaml does not.
cp rules.yaml "$work/rules.yaml.saved"
sed -i 's/  - d: fopen/  - q: fopen/' rules.yaml
run "$bin" test .rulesdump
expect_rc 0 "test with an edited preffix letter"
rm rules.yaml
run "$bin" test .rulesdump
expect_rc 255 "test without rules.yaml"
[ "$err" = "[0029] Failed to open file!" ] || fail "test without rules.yaml: stderr '$err'"
cp "$work/rules.yaml.saved" rules.yaml

# A changed source makes test fail with the numbered mismatch.
printf 'changed.example.org\n' >>black_urls_list
run "$bin" test .rulesdump
expect_rc 255 "test after a changed source"
[ "$err" = "[0132] Something wrong on finding of changed.example.org, filename: 'black_urls_list'" ] ||
    fail "changed source: stderr '$err'"

# A byte flipped in .rules: mkdump prints fail, exits 1 and leaves the old dump alone.
cp .rulesdump "$work/dump.before"
size=$(stat -c %s .rules)
# The byte is inverted, not overwritten: its old value varies with the image's address.
byte=$(od -An -tu1 -j $((size - 100)) -N1 .rules | tr -d ' ')
printf "\\$(printf '%03o' $((255 - byte)))" | dd of=.rules bs=1 seek=$((size - 100)) conv=notrunc status=none
run "$bin" mkdump .rules .rulesdump
expect_rc 1 "mkdump of a corrupted file"
[ "$out" = "Create .rulesdump [.rulesdump.tmp] file... fail" ] || fail "corrupted mkdump says '$out'"
cmp -s .rulesdump "$work/dump.before" || fail "a failed mkdump replaced the dump"

run "$bin" qtest missing.dump
expect_rc 1 "qtest of a missing dump"
[ "$out" = "quick test mmap missing.dump file... fail" ] || fail "qtest of a missing dump says '$out'"

# --- sources larger than the first measuring arena ------------------------------------------
# About 10 MiB of black-list hosts need more than the first 20 MiB measuring arena: the
# build is measured again with more room, silently, and verifies.
fresh_sources
awk 'BEGIN { s = sprintf("%3000s", ""); gsub(/ /, "a", s); for (i = 0; i < 3500; i++) print "h" i "." s ".example" }' \
    >>black_urls_list
run "$bin" mkbin
expect_rc 0 "mkbin of a large black list"
[ -z "$out$err" ] || fail "large black list: stdout '$out' stderr '$err'"
[ "$(stat -c %s .rules)" -gt 20971520 ] || fail "large black list: .rules of $(stat -c %s .rules) bytes"
run "$bin" mkdump .rules .rulesdump
expect_rc 0 "mkdump of the large storage"
run "$bin" test .rulesdump
expect_rc 0 "test of the large storage"
# A real error in a measuring build that needs more room is still reported, once.
printf '  - rule:\n      id: 78\n' >>rules.yaml
run "$bin" mkbin
expect_rc 255 "mkbin of a large black list with a rule without group"
[ "$err" = "[0124] Something wrong in rule id 78 and group" ] || fail "large, group-less rule: stderr '$err'"
[ "$out" = "[0157] Child exited with code 255" ] || fail "large, group-less rule: stdout '$out'"

# --- child failures ----------------------------------------------------------------------
fresh_sources
cp "$work/src/rules.yaml" "$work/rules.yaml.good"
"$bin" mkbin >/dev/null 2>&1
cp .rules "$work/rules.good"
# The parent's report goes to a pipe: only the child writes files.
out=$(bash -c "ulimit -f 0; exec '$bin' mkbin" 2>/dev/null); rc=$?; err=""
expect_rc 255 "mkbin under ulimit -f 0"
[ "$out" = "[0158] Child terminated abnormally, signal 25" ] || fail "ulimit: stdout '$out'"
cmp -s .rules "$work/rules.good" || fail "a failed build touched .rules"

# A rule without group_id: the child reports, the parent adds its line on stdout.
printf '  - rule:\n      id: 77\n' >>rules.yaml
run "$bin" mkbin
expect_rc 255 "mkbin with a rule without group"
[ "$err" = "[0124] Something wrong in rule id 77 and group" ] || fail "group-less rule: stderr '$err'"
[ "$out" = "[0157] Child exited with code 255" ] || fail "group-less rule: stdout '$out'"
cmp -s .rules "$work/rules.good" || fail "a failed build touched .rules"

# A .rules that cannot be replaced (a directory): the rename failure is reported.
fresh_sources
mkdir .rules && touch .rules/keep
run "$bin" mkbin
expect_rc 255 "mkbin over a directory"
[[ "$err" == "[0202] Can't rename .rules.raw to .rules (Errno:21, "* ]] || fail "mkbin rename failure: '$err'"
[ -f .rules.raw ] || fail "a failed rename lost .rules.raw"

# A preffix key longer than one character is refused (it would shift the category bytes).
fresh_sources
sed -i 's/  - e: exec/  - ee: exec/' rules.yaml
run "$bin" mkbin
expect_rc 255 "mkbin with a two-letter preffix key"
[ "$err" = "[0204] Wrong preffix key 'ee' for exec: a category is one character" ] || fail "preffix key: '$err'"

# An rce_patterns_list line without two "|" builds but fails the verification.
fresh_sources
printf 'lonely_pattern\n' >>rce_patterns_list
run "$bin" mkbin
expect_rc 255 "mkbin with a one-field rce line"
[ "$err" = "[0137] Something wrong on rce checking lonely_pattern" ] || fail "rce line: '$err'"
[ -e .rules ] && fail "a failed verification moved .rules into place"
[ -e .rules.raw ] || fail "a failed verification removed .rules.raw"

# A params_pattern_list name that preffix does not know fails the verification.
fresh_sources
printf 'unknown_func: rce_patterns_list\n' >>params_pattern_list
run "$bin" mkbin
expect_rc 255 "mkbin with an unknown params name"
[ "$err" = "[0134] Something wrong on params checking unknown_func" ] || fail "params name: '$err'"

# An fp_rule whose check_right does not match its own detection.
fresh_sources
sed -i 's/check_right: "a|b|"/check_right: "zz"/' rules.yaml
run "$bin" mkbin
expect_rc 255 "mkbin with a failing fp sample"
[[ "$err" == "[0105] Something wrong with yaml generator check. Can't find info for a|b:"*"zz" ]] ||
    fail "fp sample: '$err'"

# Bad YAML: a clear error and no file.
fresh_sources
printf 'rules: "unclosed\n' >rules.yaml
run "$bin" mkbin
expect_rc 255 "mkbin with broken YAML"
[[ "$err" == "YAML error in rules.yaml: "* ]] || fail "broken YAML: '$err'"
[ -e .rules ] && fail "broken YAML produced .rules"

# A missing rules.yaml.
mkdir -p "$work/empty" && cd "$work/empty"
run "$bin" mkbin
expect_rc 255 "mkbin without sources"
[ "$err" = "[0085] Failed to open file!" ] || fail "no sources: '$err'"

# --- mksbins -----------------------------------------------------------------------------
mkdir -p "$work/scripts" && cd "$work/scripts"
cp "$fixtures/script_rules.yaml" .
echo old >autorules.slist
run "$bin" mksbins script_rules.yaml
expect_rc 0 "mksbins"
[ -f autorules.slist ] && [ "$(od -An -tu1 -N1 autorules.slist | tr -d ' ')" = 28 ] || fail "autorules.slist missing or old"
for script in '/var/www/site/index.php' '/var/www/other/index.php' '*'; do
    name="autorules.$(printf '%s\0' "$script" | sha256sum | cut -c1-64).srule"
    [ -f "$name" ] || fail "no $name for $script"
    [ "$(stat -c %a "$name" 2>/dev/null)" = 644 ] || fail "$name mode"
done
ls | grep -q '\.raw$' && fail "mksbins left .raw files: $(ls)"
# Two scripts with the same rules get files of the same size, whatever their order.
a="autorules.$(printf '%s\0' '/var/www/site/index.php' | sha256sum | cut -c1-64).srule"
b="autorules.$(printf '%s\0' '/var/www/other/index.php' | sha256sum | cut -c1-64).srule"
[ "$(stat -c %s "$a")" = "$(stat -c %s "$b")" ] || fail "per-script sizes differ: $(stat -c %s "$a") vs $(stat -c %s "$b")"

printf 'rules:\n  - rule:\n      id: 1\n      group_id: 1\n' >no_scripts.yaml
run "$bin" mksbins no_scripts.yaml
expect_rc 0 "mksbins without script rules"
[ "$err" = "[0160] No host scripts rules find" ] || fail "no scripts: '$err'"

# A failed rename is reported: the target is a directory.
rm -f autorules.slist && mkdir autorules.slist && touch autorules.slist/keep
run "$bin" mksbins script_rules.yaml
expect_rc 255 "mksbins over a directory"
[[ "$err" == "[0203] Can't rename autorules.slist.raw to autorules.slist (Errno:"* ]] || fail "rename failure: '$err'"
rm -rf autorules.slist

# A dump of another kind of storage is refused by the integrity test, not read past its end.
"$bin" mksbins script_rules.yaml >/dev/null 2>&1
run "$bin" mkdump autorules.slist slist.dump
expect_rc 0 "mkdump of the script list"
run "$bin" test slist.dump
expect_rc 255 "test of a script-list dump"
[ "$err" = "[0140] Something wrong on restore pointer test" ] || fail "script-list dump: '$err'"

run "$bin" mksbins missing.yaml
expect_rc 255 "mksbins of a missing file"
[ "$err" = "[0010] Failed to open file!" ] || fail "missing rules file: '$err'"

# --- rwldump -----------------------------------------------------------------------------
cd "$work"
python3 "$VEXA_SOURCE_DIR/tests/rulepack/make_whitelists.py" "$work"
for v in 3 4; do
    run "$bin" rwldump "$work/whitelist.v$v"
    expect_rc 0 "rwldump v$v"
    sed -E 's/\[(0x)?[0-9a-f]+\]/[ADDR]/' "$work/out" >"$work/wl.out"
    cmp -s "$work/wl.out" "$fixtures/whitelist_v$v.expected" ||
        fail "rwldump v$v differs: $(diff "$work/wl.out" "$fixtures/whitelist_v$v.expected")"
done
run "$bin" rwldump "$work/no-such-whitelist"
expect_rc 1 "rwldump of a missing file"
[[ "$err" == "Can't read rules whitelist file $work/no-such-whitelist (Errno:2, "* ]] || fail "rwldump missing: '$err'"

[ $E2E_FAILS -eq 0 ] && echo "rulepack end to end ok"
exit $E2E_FAILS
