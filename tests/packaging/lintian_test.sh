#!/usr/bin/env bash
# The package as Debian's own checker sees it: lintian reports no error. It used to report
# a missing changelog and copyright file and a maintainer address at localhost. Skipped
# where lintian is not installed (scripts/install-deps.sh installs it with the tests).
set -u
. "$(dirname "$0")/host_sandbox.sh"
command -v lintian > /dev/null || { echo "SKIP: lintian is not installed"; exit 77; }
BUILD_DIR=${VEXA_BIN_DIR:?}/..
WORK=$(mktemp -d /tmp/vexa-lintian.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

host_sandbox_packages "$WORK" 8.7.0-1
deb=$(echo "$WORK/${HOST_SANDBOX_PACKAGE}"_8.7.0-1_*.deb)
lintian --display-info --tag-display-limit 0 "$deb" > "$WORK/lintian.txt" 2>&1
sed 's/^/   /' "$WORK/lintian.txt"
expect_eq "lintian reports no error" "" "$(grep '^E: ' "$WORK/lintian.txt")"
expect_eq "lintian reports no spelling mistake" "" "$(grep -E '^.: .*spelling-error' "$WORK/lintian.txt")"
expect_eq "lintian finds the description's lines short enough" "" "$(grep 'extended-description-line-too-long' "$WORK/lintian.txt")"

e2e_summary lintian
