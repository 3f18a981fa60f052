#!/usr/bin/env bash
# iniblend end to end: the real binary on its default paths, bound over
# temporary files in a private mount namespace, with a fake error-reporting
# service on 127.0.0.1; files compared byte for byte.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fixed_paths_sandbox.sh"

if [ "${1:-}" != "--inside" ]; then
  e2e_require_namespace
  work=$(mktemp -d /tmp/vexa-iniblend-e2e.XXXXXX)
  trap 'kill "$SENTRY_PID" 2>/dev/null; rm -rf "$work"' EXIT
  mkdir -p "$work/bin" "$work/fixtures"
  cp "${VEXA_BIN_DIR:?}/iniblend" "$work/bin/"
  cp "$here/../fixtures/maintenance/iniblend/"* "$work/fixtures/"
  e2e_start_sentry "${VEXA_BIN_DIR%/bin}/tests/maint_fake_sentry" "$work"
  E2E_OUTER_NS=$(readlink /proc/self/ns/mnt) WORK=$work SENTRY_PORT=$SENTRY_PORT \
    unshare -m --propagation private bash "$0" --inside
  exit $?
fi

E2E_ROOT=$WORK/root
e2e_bind_fixed_paths "$E2E_ROOT"
FX=$WORK/fixtures
EVENTS=$WORK/events
DSN="http://0123456789abcdef0123456789abcdef@127.0.0.1:$SENTRY_PORT/8"
OLD=/usr/share/vexa-php-opts/.default.module.ini
CUR=/usr/share/vexa-php-opts/module.ini
NEW=/var/zentrix/files/tavrin/module.ini

reset() {
  : > "$EVENTS"
  cp "$FX/default.module.ini" "$OLD"
  cp "$FX/module.ini" "$CUR"
  cp "$FX/new.module.ini" "$NEW"
  chmod 640 "$CUR"
  chown 123:456 "$CUR"
  rm -f /var/zentrix/license.json
}

run() {  # iniblend arguments...; sets RC, output in $WORK/out
  e2e_assert_bound
  env -i PATH=/nonexistent "$WORK/bin/iniblend" "$@" > "$WORK/out" 2>&1
  RC=$?
}

unchanged() {  # NAME
  expect_file "$1" "$FX/module.ini" "$CUR"
}

echo "== update on the default paths"
reset
run -update
expect_eq "update exits 0" 0 "$RC"
expect_file "merged file byte for byte" "$FX/merged.module.ini" "$CUR"
expect_eq "mode and owner kept" "640 123:456" "$(stat -c '%a %u:%g' "$CUR")"
expect_eq "update prints nothing" "" "$(cat "$WORK/out")"
expect_eq "update reports nothing" 0 "$(wc -l < "$EVENTS")"
expect_eq "no temporary file left" "module.ini" "$(ls -A /usr/share/vexa-php-opts | grep -v '^.default.module.ini$')"

echo "== update with -pretty and -remove-keys"
reset
run -update -pretty -remove-keys
expect_eq "pretty update exits 0" 0 "$RC"
expect_file "aligned merged file byte for byte" "$FX/merged-pretty-removed.module.ini" "$CUR"

echo "== update failures change nothing"
reset
rm "$NEW"
run -update
expect_eq "missing new file exits 1" 1 "$RC"
expect_eq "silently" "" "$(cat "$WORK/out")"
unchanged "missing new file leaves module.ini"
reset
printf 'a=1\0\n' > "$NEW"
run -update
expect_eq "zero byte in new file exits 1" 1 "$RC"
unchanged "unreadable new file leaves module.ini"
reset
# Aligning the administrator's long value with a new 20,000-byte key would
# make a line the module cuts in two.
{ printf 'long='; head -c 15000 /dev/zero | tr '\0' v; printf '\n'; } > "$WORK/long.line"
cat "$WORK/long.line" "$FX/module.ini" > "$CUR"
cat "$WORK/long.line" >> "$OLD"
{ head -c 20000 /dev/zero | tr '\0' k; printf '=1\n'; } >> "$NEW"
cp -p "$CUR" "$WORK/cur.before"
run -update -pretty
expect_eq "value the module could not read back exits 1" 1 "$RC"
expect_file "unrepresentable value leaves module.ini" "$WORK/cur.before" "$CUR"
reset
run -update -cur /usr/share/vexa-php-opts/absent.ini
expect_eq "missing current file exits 1" 1 "$RC"
expect_no_file "no file made up" /usr/share/vexa-php-opts/absent.ini

echo "== report mode"
reset
printf '{"id": "srv-7731"}' > /var/zentrix/license.json
run -sentry_dsn "$DSN"
expect_eq "report exits 0" 0 "$RC"
expect_eq "one event" 1 "$(wc -l < "$EVENTS")"
expect_grep "exact differences message" \
  '"formatted":"Configs differ: key: mode, default value: block, current value: log|key: path_to_log_new, default value: sock:/opt/zentrix/lib/tavrin.sock, current value: \"sock:/opt/zentrix/lib/tavrin.sock\"|key: admin_key, default value: , current value: x ; not a comment|key: z_default, default value: 9, current value: "' \
  "$EVENTS"
expect_grep "server id as user" '"id":"srv-7731"' "$EVENTS"
expect_grep "program tag" '"name":"iniblend"' "$EVENTS"
expect_grep "os tags" '"os.name":"debian"' "$EVENTS"
unchanged "report changes nothing"

echo "== report with identical files sends nothing"
reset
cp "$FX/default.module.ini" "$CUR"
run -sentry_dsn "$DSN"
expect_eq "identical exits 0" 0 "$RC"
expect_eq "identical sends nothing" 0 "$(wc -l < "$EVENTS")"

echo "== report never fails"
reset
run -sentry_dsn "not a dsn"
expect_eq "bad address exits 0" 0 "$RC"
run -sentry_dsn "$DSN" -old /nonexistent.ini
expect_eq "missing defaults exit 0" 0 "$RC"
expect_eq "and send nothing" 0 "$(wc -l < "$EVENTS")"
run
expect_eq "built-in empty address exits 0 and sends nothing" "0 0" "$RC $(wc -l < "$EVENTS")"

echo "== flag errors and help do nothing"
reset
run -update -prety
expect_eq "unknown flag exits 2" 2 "$RC"
expect_eq "message first" "flag provided but not defined: -prety" "$(head -1 "$WORK/out")"
expect_grep "then the usage" "Usage of iniblend:" "$WORK/out"
unchanged "flag error leaves module.ini"
run -update=maybe
expect_eq "bad boolean exits 2" 2 "$RC"
expect_eq "bad boolean message" 'invalid boolean value "maybe" for -update: parse error' "$(head -1 "$WORK/out")"
run -h -update
expect_eq "help exits 0" 0 "$RC"
unchanged "help leaves module.ini"

echo "$E2E_FAILS failure(s)"
[ "$E2E_FAILS" -eq 0 ]
