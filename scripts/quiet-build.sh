#!/usr/bin/env bash
# Installs what building needs and is missing, configures and builds with all their
# output in one log file, so the caller's first screen is its own. One line names the log; a failed step prints
# the log's last lines and ends with that step's status.
#   scripts/quiet-build.sh [build directory] [jobs] [cmake flags]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
jobs=${2:-$(nproc)}
flags=${3:-}
mkdir -p "$build"
log=$(cd "$build" && pwd)/build.log
: > "$log"
echo "Building in $build/ (a few minutes from a fresh clone; all output in $log) ..."

step() {
  local rc=0
  "$@" >> "$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "Build failed (status $rc in: $*). Last lines of $log:"
    tail -n 30 "$log"
    exit "$rc"
  fi
}

step bash "$root/scripts/install-deps.sh" build
# shellcheck disable=SC2086  # the flags are words for cmake
step cmake -S "$root" -B "$build" $flags
step cmake --build "$build" -j "$jobs"
