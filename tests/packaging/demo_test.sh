#!/usr/bin/env bash
# `make demo` changes nothing on the machine: scripts/demo.sh runs to its end on a private
# copy of this host (host_sandbox.sh), and afterwards the overlays of /usr, /etc, /var and
# /opt hold no file it made (it used to leave the mount points of its data directories
# behind, made on the disk before binding over them), nor its temporary directory.
set -u
. "$(dirname "$0")/host_sandbox.sh"
host_sandbox_run "$@"

SRC=${VEXA_SOURCE_DIR:?}
# A host that never had vexa: a leftover of an older demo on this machine would hide a
# mount point made again.
rm -rf /usr/share/vexa-php-opts /etc/sysconfig/zentrix
# Every entry of the overlays, with its type (a directory made again where a whiteout
# was): what the sandbox made so far, then whatever else reaches /usr, /etc, /var or /opt.
written() { (cd "$WORK" && find up_usr up_etc up_var up_opt -mindepth 1 -printf '%y %p\n' | sort); }
before=$(written)
mkdir -p "$WORK/tmp"
if TMPDIR=$WORK/tmp bash "$SRC/scripts/demo.sh" "$(cd "$BUILD_DIR" && pwd)" > "$WORK/demo.log" 2>&1; then
  pass "the demo runs to its end"
else
  fail "the demo failed:"; tail -30 "$WORK/demo.log"
fi
expect_grep "the demo showed PHP with vexa loaded" "loaded into PHP" "$WORK/demo.log"
expect_grep "the demo showed a blocked call's event" "action:    BLOCK" "$WORK/demo.log"
expect_eq "the demo wrote nothing under /usr, /etc, /var or /opt" "" \
  "$(comm -13 <(echo "$before") <(written))"
expect_eq "the demo's temporary directory is gone" "" "$(ls -A "$WORK/tmp")"

e2e_summary demo
