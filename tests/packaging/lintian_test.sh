#!/usr/bin/env bash
# The package as Debian's own checker sees it: lintian reports no error. It used to report
# a missing changelog and copyright file and a maintainer address at localhost, a program
# without a manual page and the compilers' .comment section left in every binary. Skipped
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
expect_eq "lintian finds a manual page for every program" "" "$(grep 'no-manual-page' "$WORK/lintian.txt")"
expect_eq "lintian finds no fault in the manual pages" "" \
  "$(grep -E '^.: [^ ]+: (manpage-|groff-message)' "$WORK/lintian.txt")"
expect_eq "lintian finds no section in the binaries that dh_strip would remove" "" \
  "$(grep 'binary-has-unneeded-section' "$WORK/lintian.txt")"

# The manual pages as man reads them, each rendered the way lintian renders it: one page
# per program in usr/bin and none other, and not one warning from man or groff.
root=$WORK/root
dpkg-deb -x "$deb" "$root"
man1=$root/usr/share/man/man1
expect_eq "a manual page for each program, no other" "$(ls "$root/usr/bin")" \
  "$(ls "$man1" 2>/dev/null | sed 's/\.1\.gz$//')"
for program in "$root"/usr/bin/*; do
  page=$man1/${program##*/}.1.gz
  [ -f "$page" ] || continue
  expect_eq "${program##*/}.1 renders without warnings" "" \
    "$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 > /dev/null)"
done

# Every option or command a program's own usage lists is in its page. Each row: the
# program, the arguments that make it print its usage, and the sed script that takes the
# names out of that usage. The other programs print no usage.
usage_table=(
  'updwarden|-h|s/^  \(-[a-z_-]*\).*/\1/p'
  'iniblend|-h|s/^  \(-[a-z_-]*\).*/\1/p'
  'rulepack||s/^  rulepack \([a-z]*\).*/\1/p'
  'hdbtool||/Commands:/,$ s/^ *\([a-z][a-z]*\) .*/\1/p'
)
for row in "${usage_table[@]}"; do
  IFS='|' read -r program usage_args names <<< "$row"
  # shellcheck disable=SC2086  # no arguments or one
  options=$("$root/usr/bin/$program" $usage_args 2>&1 | sed -n "$names")
  [ -n "$options" ] || { fail "$program: no option found in its usage"; continue; }
  # The page's source with its escaped minus signs as plain ones.
  source=$(zcat "$man1/$program.1.gz" 2>/dev/null | sed 's/\\-/-/g')
  for option in $options; do
    if grep -qE -- "(^|[^a-z_-])$option([^a-z_-]|\$)" <<< "$source"; then
      pass "$program.1 names $option"
    else
      fail "$program.1 does not name $option, which its usage lists"
    fi
  done
done

e2e_summary lintian
