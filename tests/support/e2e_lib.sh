# Checks shared by the end-to-end scripts (sourced, not run). Every failed check prints one
# "FAIL:" line and counts in E2E_FAILS; the script ends with that count.

E2E_FAILS=0

fail() { echo "FAIL: $*"; E2E_FAILS=$((E2E_FAILS + 1)); }
pass() { echo "ok: $*"; }

expect_eq() {  # NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected [$2], got [$3]"; fi
}

expect_file() {  # NAME EXPECTED_FILE ACTUAL_FILE (byte for byte)
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1: $3 differs from $2"; diff "$2" "$3" | head -20 | cut -c1-200; fi
}

expect_grep() {  # NAME FIXED_TEXT FILE
  if grep -qF -- "$2" "$3" 2>/dev/null; then pass "$1"; else fail "$1: [$2] not in $3"; sed 's/^/    /' "$3" 2>/dev/null | head -20; fi
}

expect_no_file() {  # NAME PATH
  if [ -e "$2" ]; then fail "$1: $2 exists"; else pass "$1"; fi
}
