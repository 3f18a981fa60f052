#!/usr/bin/env bash
# hdbtool end to end: make, check and benchmark on small hex key lists, the messages and
# exit statuses of each, and bad input that must fail cleanly without losing a database.
set -u
BIN="${VEXA_BIN_DIR:?}/hdbtool"
FIX="${VEXA_SOURCE_DIR:?}/tests/fixtures/tools/hdbtool"
export LC_ALL=C
. "${VEXA_SOURCE_DIR:?}/tests/support/e2e_lib.sh"
e2e_temp_dir work /tmp/vexa-hdbtool-XXXXXX
cp "$FIX"/*.txt "$work"/
cd "$work"

# run NAME WANT_STATUS CMD...: runs the command, keeps stdout/stderr in out/err.
run() {
    local name=$1 want=$2
    shift 2
    "$@" >out 2>err
    local got=$?
    if [ "$got" != "$want" ]; then
        fail "$name: exit status $got, wanted $want"
        sed 's/^/  out: /' out
        sed 's/^/  err: /' err
    fi
}

expect_out() { # NAME EXPECTED_TEXT
    if ! diff -u <(printf '%s\n' "$2") out >diff.txt; then
        fail "$1: standard output differs"
        cat diff.txt
    fi
}

expect_err() {
    if ! diff -u <(printf '%s\n' "$2") err >diff.txt; then
        fail "$1: standard error differs"
        cat diff.txt
    fi
}

usage_text='Usage:
       hdbtool [cmd] [args]
       Commands:
               benchmark [file]...
               check [database] [ver:deep:hash,flags]...
               make [database] [ver:list:file]...'

# --- make ---------------------------------------------------------------------------
run "make" 0 "$BIN" make tv_v1.hdb 0:1:black_list.txt 0:4:grey_list.txt
sed -E 's/DB size [0-9]+ bytes \(Index Size [0-9]+ Max [0-9]+\)\. Time spend [0-9.]+ sec\./DB size N/' out >out.norm
mv out.norm out
expect_out "make" 'File = black_list.txt, count = 3
File = grey_list.txt, count = 2
Hash count = 4
Build BDZ... Done. DB size N
Check BDZ... Done.'
[ -s tv_v1.hdb ] || fail "make: no database written"
[ "$(stat -c %a tv_v1.hdb)" = 644 ] || fail "make: database mode is not 0644"
ls | grep -q 'tv_v1.hdb\.' && fail "make: temporary file left behind"
size=$(stat -c %s tv_v1.hdb)
"$BIN" make tv_v1.hdb 0:1:black_list.txt 0:4:grey_list.txt | grep -q "DB size $size bytes" ||
    fail "make: printed size is not the file size"

# --- check --------------------------------------------------------------------------
run "check found" 0 "$BIN" check tv_v1.hdb 0:12:1a2b,5 0:12:1a2b 0:5:1a2b,1 0:3:ff 0:7:abc,8
expect_out "check found" '0:12:1a2b,5... Found.
0:12:1a2b,0... Found.
0:5:1a2b,1... Found.
0:3:ff,0... Found.
0:7:abc,8... Found.
Done.'

run "check flags" 1 "$BIN" check tv_v1.hdb 0:12:1a2b,1 0:12:1a2b,3 0:12:ff
expect_out "check flags" '0:12:1a2b,1... Found.
0:12:1a2b,3... Flags not found!'

run "check other ver" 1 "$BIN" check tv_v1.hdb 1:12:1a2b
expect_out "check other ver" '1:12:1a2b,0... Not found!'

run "check ff is deep 3" 1 "$BIN" check tv_v1.hdb 0:12:ff 0:3:ff
expect_out "check ff is deep 3" '0:12:ff,0... Not found!'

for key in zz 1a2b 0:12:0 0:12 70000:12:1a2b 0:12:1a2b,99999999999; do
    run "check bad key $key" 1 "$BIN" check tv_v1.hdb "$key"
    expect_err "check bad key $key" "$usage_text"
    [ -s out ] && fail "check bad key $key: printed on standard output"
done

run "check missing db" 1 "$BIN" check missing.hdb 0:12:1a2b
expect_err "check missing db" "Can't reopen DB"

head -c 100 tv_v1.hdb >cut.hdb
run "check truncated db" 1 "$BIN" check cut.hdb 0:12:1a2b
expect_err "check truncated db" "Can't reopen DB"

cp tv_v1.hdb corrupt.hdb && printf 'XXXX' | dd of=corrupt.hdb bs=1 seek=0 count=4 conv=notrunc status=none
run "check corrupt db" 1 "$BIN" check corrupt.hdb 0:12:1a2b
expect_err "check corrupt db" "Can't reopen DB"

# --- make: bad input loses nothing --------------------------------------------------
cp tv_v1.hdb before.hdb
run "make missing list" 1 "$BIN" make tv_v1.hdb 0:1:black_list.txt 0:1:nowhere.txt
expect_err "make missing list" "Can't open input file 'nowhere.txt': No such file or directory"
[ -s out ] && fail "make missing list: read a list before opening all of them"
cmp -s tv_v1.hdb before.hdb || fail "make missing list: database changed"

for spec in 0:0:black_list.txt 0:1: 1:black_list.txt x:1:black_list.txt 70000:1:black_list.txt; do
    run "make bad spec $spec" 1 "$BIN" make tv_v1.hdb "$spec"
    expect_err "make bad spec $spec" "$usage_text"
done
cmp -s tv_v1.hdb before.hdb || fail "make bad spec: database changed"

long=$(printf 'p%.0s' $(seq 1 5000))
run "make long path" 1 "$BIN" make tv_v1.hdb "0:1:$long"
grep -q "^Can't open input file 'p\{4095\}': " err || fail "make long path: path not cut to 4095 characters"
cmp -s tv_v1.hdb before.hdb || fail "make long path: database changed"

run "make no keys" 0 "$BIN" make empty.hdb 0:1:no_keys.txt
expect_out "make no keys" 'File = no_keys.txt, count = 0
Hash count = 0'
[ -e empty.hdb ] && fail "make no keys: wrote a database"

{ printf '%05000d\n' 7; echo 5e5e; } >long_line.txt
run "make long line" 0 "$BIN" make long.hdb 0:1:long_line.txt
grep -q '^File = long_line.txt, count = 1$' out || fail "make long line: the over-long line was not skipped alone"

mkdir a_directory
run "make directory as list" 1 "$BIN" make tv_v1.hdb 0:1:a_directory
expect_err "make directory as list" "Can't read input file 'a_directory': Is a directory"
cmp -s tv_v1.hdb before.hdb || fail "make directory as list: database changed"

run "make unwritable" 1 "$BIN" make no/such/dir/tv_v1.hdb 0:1:black_list.txt
grep -q "^Can't build DB 'no/such/dir/tv_v1.hdb'" err || fail "make unwritable: no message"

# --- command line -------------------------------------------------------------------
for args in "" "frob" "make" "make tv_v1.hdb" "check tv_v1.hdb" "benchmark"; do
    # shellcheck disable=SC2086
    run "usage '$args'" 1 "$BIN" $args
    expect_err "usage '$args'" "$usage_text"
done
# Called by its full path, the usage text still shows the base name.
ln -s "$BIN" ./renamed-tool
run "usage base name" 1 ./renamed-tool
grep -q '^       renamed-tool \[cmd\] \[args\]$' err || fail "usage: program name is not the base name"

# --- benchmark ----------------------------------------------------------------------
run "benchmark" 0 "$BIN" benchmark three_keys.txt
sed -E -e 's/DB size [0-9]+ bytes \(Index Size [0-9]+ Max [0-9]+\)\. Time spend [0-9.]+ sec\./DB size N/' \
    -e 's/Time spend [0-9.]+ sec\./Time spend T/' out >out.norm
mv out.norm out
expect_out "benchmark" 'File = three_keys.txt
Count = 3
Search rounds = 3333333
Build CHD... Done. DB size N
Check CHD... Done. Time spend T
Build CHD_PH... Done. DB size N
Check CHD_PH... Done. Time spend T
Build BDZ... Done. DB size N
Check BDZ... Done. Time spend T
Build BDZ_PH... Done. DB size N
Check BDZ_PH... Done. Time spend T'
for s in chd chdph bdz bdzph; do
    [ -s "three_keys.txt.$s" ] || fail "benchmark: three_keys.txt.$s missing"
done

# The benchmark's files are databases like any other: check reads each of them (CHD and
# CHD_PH used to be refused with "Can't reopen DB").
for s in chd chdph bdz bdzph; do
    run "check benchmark .$s" 1 "$BIN" check "three_keys.txt.$s" 0:12:b2 0:12:d4
    expect_out "check benchmark .$s" '0:12:b2,0... Found.
0:12:d4,0... Not found!'
done

run "benchmark no keys then keys" 0 "$BIN" benchmark no_keys.txt
expect_out "benchmark no keys" 'File = no_keys.txt
Count = 0'

run "benchmark missing" 1 "$BIN" benchmark three_keys.txt.none
expect_err "benchmark missing" "Can't open input file 'three_keys.txt.none': No such file or directory"

run "benchmark directory" 1 "$BIN" benchmark a_directory
expect_err "benchmark directory" "Can't read input file 'a_directory': Is a directory"

run "benchmark empty name" 1 "$BIN" benchmark ""
expect_err "benchmark empty name" "$usage_text"

if [ "$E2E_FAILS" -ne 0 ]; then
    echo "$E2E_FAILS failure(s)"
    exit 1
fi
echo "hdbtool end to end: all passed"
