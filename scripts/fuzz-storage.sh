#!/bin/sh
# Fuzzes the storage file reader and the dump checks with libFuzzer for a bounded time.
# Usage: scripts/fuzz-storage.sh [SECONDS per target, default 30]
set -eu
seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVEXA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target storage_file_fuzzer storage_dump_fuzzer

for kind in file dump; do
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  work="$build/fuzz/corpus-$kind"
  mkdir -p "$work"
  echo "== storage_${kind}_fuzzer for ${seconds}s"
  (cd "$build/fuzz" && "./storage_${kind}_fuzzer" "$work" "$root/tests/storage/fuzz/corpus/$kind" \
     -max_total_time="$seconds" -print_final_stats=1)
done
echo "fuzz-storage: no crash"
