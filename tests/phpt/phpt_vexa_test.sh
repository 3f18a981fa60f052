#!/usr/bin/env bash
# PHP's own .phpt suite (Zend/tests, ext/standard/tests, ext/spl/tests and the tests of the
# extensions most sites use) with vexa loaded over a realistic rule set that matches nothing
# the suite does, as a host runs PHP: the installed PHP's own php.ini and conf.d with every
# extension they load, vexa.so on top. In LOG mode, in BLOCK mode, in BLOCK mode with opcache,
# its memory protection and the tracing JIT, and in BLOCK mode with the execute hooks.
# Tests that call every function of every loaded extension
# (Zend/tests/arginfo_zpp_mismatch*.phpt) so cover each of them. A test that fails with vexa,
# passes without vexa under the same options, and fails with vexa again on a second try (a
# test that passes then is only flaky and is listed; so is one PHP's suite itself marks flaky,
# whatever the second try gives) fails this test. Tests that fail without vexa are not
# counted. The suite is run with vexa first and only its failures without it.
# The variants run at once, each in its own private mount, network and IPC
# namespace (loopback only) with its own sandbox and /tmp: a run of the suite waits far
# more than it computes (a few slow tests and the runner's own sequence), so side by side
# they take little longer than one. The source tree is a read-only cache under an overlay
# per run, so the suite's own files never pile up there.
# Whole runs, every PHP start loading the host's extensions, take most of CI's time on
# any machine: the suite is dealt out, each test to one variant in turn, so every test
# still runs once with vexa and the variants together cost one run. The tests that call
# every loaded function with every kind of argument run in all of them.
# Usage: phpt_vexa_test.sh <vexa.so> [test directories or files of the source tree...]
# (by default those below)
set -euo pipefail
: "${VEXA_SOURCE_DIR:?}" "${VEXA_BIN_DIR:?}"
here="$VEXA_SOURCE_DIR/tests/phpt"
# shellcheck source=../workloads/vexa_sandbox.sh
source "$VEXA_SOURCE_DIR/tests/workloads/vexa_sandbox.sh"
php=/usr/bin/php8.2
jobs=$(nproc)
# The engine's, the standard library's and SPL's tests, and those of the extensions most sites
# load that run offline here. Every PHP start loading the host's extensions costs about
# four times one with none: the suite is kept to these.
default_suites=(Zend/tests ext/standard/tests ext/spl/tests ext/intl/tests ext/mbstring/tests
  ext/dom/tests ext/pdo_sqlite/tests)
opcache=(-d opcache.enable_cli=1 -d opcache.protect_memory=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=32M)
# Debian's conf.d loads opcache already; loading it twice would warn in every test.
if ! "$php" -r 'exit(extension_loaded("Zend OPcache") ? 0 : 1);' 2>/dev/null; then
  opcache=(-d zend_extension=opcache "${opcache[@]}")
fi
# The fourth runs BLOCK mode with the execute hooks in place of PHP's observer
# (use_zend_observer=off), the module's other way of entering calls: the internal-execute
# hook for internal calls and, with jit_compatible_mode off, the user-execute hook for
# user calls (at its default, on, user calls would not be recorded). PHP's JIT refuses to
# run beside a user-execute hook, so this variant runs without opcache.
variants=(log block block-opcache block-execute-hook)
# Tests whose output the execute hooks change by design, never dealt to that variant: a
# runaway recursion ends with the module's call-stack fatal error there, not PHP's
# memory-limit one (module_php_engine_hooks checks that error).
not_with_execute_hooks='Zend/tests/bug54268\.phpt'

if [ "${1:-}" != --inside ]; then
  src=$(bash "$here/php_source.sh")
  # Outside /tmp, with its own copy of the module (the build may be under /tmp): each
  # variant gets a /tmp of its own.
  work=$(mktemp -d /var/tmp/vexa-phpt.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  cp "$1" "$work/vexa.so"
  so="$work/vexa.so"
  shift
  suites=("$@")
  [ ${#suites[@]} -gt 0 ] || suites=("${default_suites[@]}")
  # Test i of the sorted list goes to variant i mod their count; the runner reads each
  # share (paths relative to the tree) from a list.
  (cd "$src" && find "${suites[@]}" -name '*.phpt' | LC_ALL=C sort) > "$work/all.tests"
  for i in "${!variants[@]}"; do
    awk -v n=${#variants[@]} -v k="$i" '(NR - 1) % n == k || /arginfo_zpp_mismatch/' "$work/all.tests" \
      > "$work/${variants[$i]}.tests"
  done
  grep -xE "$not_with_execute_hooks" "$work/block-execute-hook.tests" >> "$work/block.tests" || true
  sed -i -E "\\#^($not_with_execute_hooks)\$#d" "$work/block-execute-hook.tests"
  echo "phpt_vexa: each of $(wc -l < "$work/all.tests") tests runs in one of the ${#variants[@]} variants"
  pids=()
  for name in "${variants[@]}"; do
    mkdir -p "$work/$name"
    mode=BLOCK
    [ "$name" = log ] && mode=LOG
    [ "$name" = block-execute-hook ] && mode=$'BLOCK\n  jit_compatible_mode: off'
    vexa_sandbox_make "$work/$name/vexa" "$mode"
    [ "$name" = block-execute-hook ] && printf 'use_zend_observer=off\n' > "$work/$name/vexa/data/module.ini"
    share=("${suites[@]}")
    [ -f "$work/$name.tests" ] && share=(-r "$work/$name.tests")
    unshare -m -n -i --propagation private bash "$0" --inside "$so" "$src" "$work/$name" "$name" "${share[@]}" \
      > "$work/$name.out" 2>&1 &
    pids+=($!)
  done
  failed=0
  for i in "${!variants[@]}"; do
    wait "${pids[$i]}" || failed=1
    cat "$work/${variants[$i]}.out"
  done
  if [ "$failed" -ne 0 ]; then
    echo "phpt_vexa: 0 passed, 1 failed"
    exit 1
  fi
  echo "phpt_vexa: 1 passed, 0 failed"
  exit 0
fi

so=$2 src=$3 work=$4 variant=$5
shift 5
suites=("$@")
ip link set lo up
vexa_sandbox_mount "$work/vexa"
# Many tests write fixed names under /tmp: the variants running side by side would
# overwrite and delete each other's files. From here on nothing under the outer /tmp is
# read (the source tree and the build may be there).
mount -t tmpfs -o mode=1777 tmpfs /tmp

# run_suite NAME TESTS... -- PHP OPTIONS...: one run over a fresh overlay of the source;
# NAME.failed lists the tests that failed, NAME.log is the runner's output.
run_suite() {
  local name=$1 tests=() opts=()
  shift
  while [ "$1" != -- ]; do tests+=("$1"); shift; done
  shift
  opts=("$@")
  local dir="$work/$name" workers=$jobs
  # Given one test alone that runs others (rerun_list) and more than one worker, the
  # runner stops with a TypeError.
  if [ "${tests[0]}" = -r ] && [ "$(wc -l < "${tests[1]}")" -le 1 ]; then workers=1; fi
  # Always the same mount point: the runner lists failed tests by their full path, and a
  # later run takes that list.
  mkdir -p "$dir/upper" "$dir/scratch" "$work/tree"
  mount -t overlay overlay -o "lowerdir=$src,upperdir=$dir/upper,workdir=$dir/scratch" "$work/tree"
  : > "$work/$name.failed"
  # The runner itself reads no ini; the tests' PHP reads the host's, as a site's does.
  (cd "$work/tree" && NO_INTERACTION=1 "$php" -n run-tests.php -p "$php" -q --no-color -j"$workers" --offline \
     "${opts[@]}" -w "$work/$name.failed" "${tests[@]}") > "$work/$name.log" 2>&1 || true
  # A test may leave a process behind in the tree for a moment: detach it all the same.
  umount -l "$work/tree"
  rm -rf "$dir"
  if ! grep -q '^Tests passed' "$work/$name.log"; then
    echo "FAIL: the runner did not finish the $name run:" >&2
    tail -n 20 "$work/$name.log" >&2
    return 1
  fi
}

# Lines of the first list that are not in the second.
only_in_first() { sort -u "$1" | comm -23 - <(sort -u "$2"); }

# The tests to run again for a list of failed ones. A test another one runs for its own
# extension (pdo_sqlite's common.phpt runs ext/pdo/tests with an SQLite DSN) is listed as
# "# PARENT: TEST" and runs again through its parent; the lists compared keep the line.
rerun_list() { sed -E 's/^# (.*): .*/\1/' "$1" | sort -u; }

# The tests of a list whose file carries PHP's own FLAKY section: PHP's suite says they
# fail on a loaded machine (hrtime.phpt times a loop with two clocks), and its runner
# already gave each a second try. Such a test failing every try with vexa and passing
# without it is listed with its output, not counted as broken: on a busy CI machine
# hrtime.phpt failed four tries in a row with vexa, where on a quiet one and under load
# its two clocks agree as closely with vexa as without it.
marked_flaky() {
  local line
  while IFS= read -r line; do
    if grep -qx -- '--FLAKY--' "$src/${line##* }" 2>/dev/null; then printf '%s\n' "$line"; fi
  done < <(sort -u "$1")
}

failed=0
check_variant() {  # name (its sandbox has its mode), PHP options...
  local name=$1
  shift
  local opts=("$@") with=(-d "extension=$so" "$@")
  local start=$SECONDS
  run_suite "$name" "${suites[@]}" -- "${with[@]}" || { failed=1; return; }
  local passed
  passed=$(sed -n 's/^Tests passed *: *\([0-9]*\).*/\1/p' "$work/$name.log")
  only_in_first "$work/$name.failed" /dev/null > "$work/$name.suspects"
  if [ -s "$work/$name.suspects" ]; then
    rerun_list "$work/$name.suspects" > "$work/$name.suspects.run"
    run_suite "$name-plain" -r "$work/$name.suspects.run" -- "${opts[@]}" || { failed=1; return; }
    only_in_first "$work/$name.suspects" "$work/$name-plain.failed" > "$work/$name.candidates"
  else
    : > "$work/$name.candidates"
  fi
  if [ -s "$work/$name.candidates" ]; then
    rerun_list "$work/$name.candidates" > "$work/$name.candidates.run"
    run_suite "$name-again" -r "$work/$name.candidates.run" -- --show-diff "${with[@]}" || { failed=1; return; }
    only_in_first "$work/$name.candidates" "$work/$name-again.failed" > "$work/$name.flaky"
    marked_flaky "$work/$name-again.failed" > "$work/$name.marked"
    only_in_first "$work/$name-again.failed" "$work/$name.marked" > "$work/$name.regressions"
  else
    : > "$work/$name.flaky"
    : > "$work/$name.marked"
    : > "$work/$name.regressions"
  fi
  printf '%s: %s passed with vexa, %s failed with and without vexa, %s flaky, %s broken by vexa (%ss)\n' \
    "$name" "$passed" "$(($(wc -l < "$work/$name.suspects") - $(wc -l < "$work/$name.candidates")))" \
    "$(wc -l < "$work/$name.flaky")" "$(wc -l < "$work/$name.regressions")" "$((SECONDS - start))"
  sed 's/^/  flaky: /' "$work/$name.flaky"
  sed 's/^/  failed every try, a test PHP itself marks flaky: /' "$work/$name.marked"
  if [ -s "$work/$name.marked" ] && [ ! -s "$work/$name.regressions" ]; then
    sed -n '/^========DIFF========/,/^========DONE========/p' "$work/$name-again.log" | head -n 100
  fi
  if [ -s "$work/$name.regressions" ]; then
    failed=1
    sed "s/^/FAIL: $name: passes without vexa and fails with it: /" "$work/$name.regressions"
    sed -n '/^========DIFF========/,/^========DONE========/p' "$work/$name-again.log" | head -n 300
  fi
}

case $variant in
  log | block | block-execute-hook) check_variant "$variant" ;;
  block-opcache) check_variant block-opcache "${opcache[@]}" ;;
esac
exit "$failed"
