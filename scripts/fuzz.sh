#!/usr/bin/env bash
# Builds every fuzz target (clang, build-fuzz/) and runs each for a bounded time over its
# seed corpus and dictionary, several at once; prints each target's coverage and
# executions. Exits 1 when any target crashed, hung or ran out of memory; the input that
# did it is kept in build-fuzz/fuzz/crashes/.
# Usage: scripts/fuzz.sh [SECONDS per target, default 60] [targets run at once, default nproc]
set -euo pipefail
seconds=${1:-60}
parallel=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
fuzz=$build/fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVEXA_FUZZ=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target vexa_fuzzers >"$build/fuzz-build.log" 2>&1 ||
    { tail -40 "$build/fuzz-build.log"; exit 1; }

targets=$(cd "$fuzz" && find . -maxdepth 1 -type f -perm -u+x -printf '%f\n' | sort)
mkdir -p "$fuzz/logs" "$fuzz/crashes"

run_one() {
    local name=$1 seconds=$2 fuzz=$3
    local dict=() work=$fuzz/corpus/$name
    [ -f "$fuzz/$name.dict" ] && dict=(-dict="$fuzz/$name.dict")
    # New inputs go to a scratch corpus; the seeds stay as the build made them.
    mkdir -p "$work"
    "$fuzz/$name" "$work" "$fuzz/seeds/$name" "${dict[@]}" -max_total_time="$seconds" -timeout=25 \
        -print_final_stats=1 -artifact_prefix="$fuzz/crashes/$name-" >"$fuzz/logs/$name.log" 2>&1
    echo $? >"$fuzz/logs/$name.status"
}
export -f run_one
echo "$targets" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$fuzz"

failed=0
printf '%-30s %8s %12s  %s\n' target cov: executions result
for name in $targets; do
    log=$fuzz/logs/$name.log
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    result=ok
    if [ "$(cat "$fuzz/logs/$name.status")" != 0 ]; then
        result="FAILED (see $log)"
        failed=1
    fi
    printf '%-30s %8s %12s  %s\n' "$name" "${cov:-?}" "${execs:-?}" "$result"
done
[ "$failed" = 0 ] && echo "fuzz: every target ran ${seconds}s without a crash"
exit "$failed"
