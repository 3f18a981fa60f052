#!/usr/bin/env bash
# Times both rule compilers on generated rule sources: sigforge, and rulepack's mkbin,
# mkdump and test, at 1,000 and 10,000 rules (or the counts given after the build
# directory). Prints one line per count; nothing is installed or left behind.
#   scripts/bench-compilers.sh [build directory] [rule count...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000)
bin="$root/$build/bin"
for program in sigforge rulepack; do
    [ -x "$bin/$program" ] || { echo "no $bin/$program: build first (make build)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/vexa-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# seconds COMMAND...: runs the command quietly in the current directory and prints its
# wall-clock time in seconds; a failing command stops the benchmark with its output.
seconds() {
    local start end
    start=$(date +%s.%N)
    if ! "$@" >"$work/out" 2>&1; then
        echo "failed: $* ($(pwd))" >&2
        cat "$work/out" >&2
        exit 1
    fi
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }'
}

echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%8s  %10s  %14s  %15s  %13s  %18s\n' rules "sigforge s" "rulepack mkbin" "rulepack mkdump" "rulepack test" "mkbin+mkdump+test"
for count in "${counts[@]}"; do
    sources="$work/rules-$count"
    python3 "$root/scripts/bench_rule_sources.py" "$count" "$sources"
    cd "$sources"
    sf=$(seconds "$bin/sigforge" "$work/out.rules.v2" "$sources")
    mkbin=$(seconds "$bin/rulepack" mkbin)
    mkdump=$(seconds "$bin/rulepack" mkdump .rules .rulesdump)
    test=$(seconds "$bin/rulepack" test .rulesdump)
    total=$(awk -v a="$mkbin" -v b="$mkdump" -v c="$test" 'BEGIN { printf "%.2f", a + b + c }')
    printf '%8s  %10s  %14s  %15s  %13s  %18s\n' "$count" "$sf" "$mkbin" "$mkdump" "$test" "$total"
    cd "$root"
    rm -rf "$sources"
done
