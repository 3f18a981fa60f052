#!/usr/bin/env bash
# The module and every program carry Debian's hardening (dpkg-buildflags): full RELRO with
# BIND_NOW, the stack protector and fortified libc calls, as readelf shows them on the
# built files. vexa.so used to be linked with lazy binding, and nothing was fortified.
set -u
. "$(dirname "$0")/../support/e2e_lib.sh"
BIN=${VEXA_BIN_DIR:?}

for f in vexa.so sigforge rulepack regexfold dictdump mnemolist hdbtool updwarden iniblend; do
  expect_eq "$f: BIND_NOW" 1 "$(readelf -d "$BIN/$f" | grep -cE '\(FLAGS\).*BIND_NOW')"
  expect_eq "$f: read-only relocations (GNU_RELRO)" 1 "$(readelf -lW "$BIN/$f" | grep -c GNU_RELRO)"
done
# Only functions with buffers get a protector and only calls whose sizes the compiler
# knows are fortified: a tool as small as mnemolist may have neither.
for f in vexa.so sigforge updwarden; do
  expect_eq "$f: stack protector" 1 "$(readelf --dyn-syms -W "$BIN/$f" | grep -c ' __stack_chk_fail@')"
  expect_eq "$f: fortified libc calls" 1 \
    "$(readelf --dyn-syms -W "$BIN/$f" | grep -qE ' __[a-z_]+_chk@' && echo 1 || echo 0)"
done

e2e_summary hardening
