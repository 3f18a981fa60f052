#!/usr/bin/env bash
# updwarden end to end: the real binary with fake package tools on a PATH that
# holds nothing else, its fixed paths bound over temporary files in a private
# mount namespace, and a fake error-reporting service on 127.0.0.1.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fixed_paths_sandbox.sh"

if [ "${1:-}" != "--inside" ]; then
  e2e_require_namespace
  work=$(mktemp -d /tmp/vexa-updwarden-e2e.XXXXXX)
  trap 'kill "$SENTRY_PID" 2>/dev/null; rm -rf "$work"' EXIT
  # Copies, so a build tree under a bound directory stays reachable.
  mkdir -p "$work/bin" "$work/fakebin"
  cp "${VEXA_BIN_DIR:?}/updwarden" "$work/bin/"
  cp "$here/../fixtures/maintenance/fakebin/"* "$work/fakebin/"
  e2e_start_sentry "${VEXA_BIN_DIR%/bin}/tests/maint_fake_sentry" "$work"
  E2E_OUTER_NS=$(readlink /proc/self/ns/mnt) WORK=$work SENTRY_PORT=$SENTRY_PORT \
    unshare -m --propagation private bash "$0" --inside
  exit $?
fi

E2E_ROOT=$WORK/root
e2e_bind_fixed_paths "$E2E_ROOT"
STATE=$WORK/state
LOG=$WORK/commands.log
EVENTS=$WORK/events
DSN="http://0123456789abcdef0123456789abcdef@127.0.0.1:$SENTRY_PORT/8"
NOW=$(date +%s)
PKG=zentrix-php-vexa

reset() {
  rm -rf "$STATE"; mkdir -p "$STATE"
  : > "$LOG"; : > "$EVENTS"
  rm -f /var/run/updwarden.pid /usr/share/vexa-php-opts/rollback_version /usr/share/vexa-php-opts/downgrade_version
  : > /var/ossec/logs/alerts/alerts.log
  printf 'ID=debian\nVERSION_ID="12"\n' > "$E2E_ROOT/os-release"
  echo "1.0-1" > "$STATE/current"
  echo "1.1-1" > "$STATE/candidate"
  touch -d "@$((NOW - 3600))" "/var/lib/dpkg/info/$PKG.list"
}

run() {  # updwarden arguments...; sets RC, output in $WORK/out
  e2e_assert_bound
  env -i PATH="$WORK/fakebin" FAKE_LOG="$LOG" FAKE_STATE="$STATE" \
    "$WORK/bin/updwarden" -sentrydsn "$DSN" "$@" > "$WORK/out" 2>&1
  RC=$?
}

alerts() {  # COUNT: module segfault alerts in the last minutes
  for i in $(seq "$1"); do
    printf '** Alert %s.%03d: - syslog,errors,\n%s host->/var/log/messages\nRule: 1010 (level 8) -> '\''Process segfaulted.'\''\nkernel: php-fpm[%d]: segfault at 0 ip 00007f in vexa.so[7f00+1000]\n\n' \
      "$((NOW - 60 * i))" "$i" "$(date -u +%Y)" "$((1000 + i))" >> /var/ossec/logs/alerts/alerts.log
  done
}

expect_commands() {  # NAME LINE...
  local name=$1; shift
  expect_eq "$name" "$(printf '%s\n' "$@")" "$(cat "$LOG")"
}

echo "== update (Debian family)"
reset
run -update
expect_eq "update exits 0" 0 "$RC"
expect_commands "update runs the exact commands" \
  "dpkg-query --showformat=\${Version} --show $PKG" \
  "dpkg-query --showformat=\${Version} --show $PKG" \
  "apt-cache policy --quiet=0 $PKG" \
  "apt-get install $PKG zentrix-php-daemon -y"
expect_eq "rollback version remembered without line end" "1.0-1" "$(cat /usr/share/vexa-php-opts/rollback_version)"
expect_eq "rollback file has no line end" 5 "$(stat -c %s /usr/share/vexa-php-opts/rollback_version)"
expect_no_file "pid file removed at the end" /var/run/updwarden.pid
expect_eq "nothing reported" 0 "$(wc -l < "$EVENTS")"

echo "== update skipped for the version that was rolled back from"
reset
echo "1.1-1" > /usr/share/vexa-php-opts/downgrade_version
run -update -logging
expect_eq "skip exits 0" 0 "$RC"
expect_grep "skip is logged (no system log here: standard error)" \
  "skipping update: available version == downgraded version: 1.1-1" "$WORK/out"
if grep -q '^apt-get' "$LOG"; then fail "no install when skipping"; else pass "no install when skipping"; fi

echo "== update with dependencies given and a failing apt-get"
reset
touch "$STATE/fail"
run -update -dependencies=a,b
expect_eq "failed install exits 1" 1 "$RC"
expect_grep "install used the dependency list" "apt-get install $PKG a b -y" "$LOG"
expect_grep "fatal error reported before exit" \
  "failed to update package: failed to update package: failed install $PKG: output E: Unable to correct problems" "$EVENTS"
expect_eq "pid file left for the next run" 1 "$([ -f /var/run/updwarden.pid ] && echo 1 || echo 0)"

echo "== rollback after more than the threshold of crash alerts"
reset
echo "0.9-1" > /usr/share/vexa-php-opts/rollback_version
printf '{"region": "eu-1", "tier": 2}' > /var/zentrix/.sentry_tags
alerts 4
run -threshold 3
rm /var/zentrix/.sentry_tags
expect_eq "rollback exits 0" 0 "$RC"
expect_commands "rollback runs the exact commands" \
  "dpkg-query --showformat=\${Version} --show $PKG" \
  "dpkg-query --showformat=\${Version} --show $PKG" \
  "apt-get install $PKG=0.9-1 zentrix-php-daemon=0.9-1 --allow-downgrades -y"
expect_eq "bad version marked" "1.0-1" "$(cat /usr/share/vexa-php-opts/downgrade_version)"
expect_grep "limit reported" "segfaults limit reached. segfaults threshold: 3, current segfaults count: 4" "$EVENTS"
expect_grep "report tagged with the installed version" '"tavrin_version":"1.0-1"' "$EVENTS"
expect_grep "report tagged with the os" '"os":"debian 12"' "$EVENTS"
expect_grep "report tagged from the tag file" '"region":"eu-1"' "$EVENTS"
expect_grep "numeric tag as text" '"tier":"2"' "$EVENTS"
: > "$LOG"; : > "$EVENTS"
run -threshold 3
expect_eq "second run exits 0" 0 "$RC"
if grep -q '^apt-get' "$LOG"; then fail "no second rollback"; else pass "no second rollback"; fi

echo "== threshold reached but not exceeded"
reset
echo "0.9-1" > /usr/share/vexa-php-opts/rollback_version
alerts 3
run -threshold 3
expect_eq "exits 0" 0 "$RC"
if grep -q '^apt-get' "$LOG"; then fail "no rollback at the threshold"; else pass "no rollback at the threshold"; fi
expect_eq "nothing reported at the threshold" 0 "$(wc -l < "$EVENTS")"

echo "== install older than the time frame is not examined"
reset
echo "0.9-1" > /usr/share/vexa-php-opts/rollback_version
alerts 4
touch -d "@$((NOW - 49 * 3600))" "/var/lib/dpkg/info/$PKG.list"
run -threshold 3
expect_eq "exits 0" 0 "$RC"
if grep -q '^apt-get' "$LOG"; then fail "old install never rolled back"; else pass "old install never rolled back"; fi

echo "== -noop with -update only checks and reports"
reset
echo "0.9-1" > /usr/share/vexa-php-opts/rollback_version
alerts 4
run -update -noop -threshold 3
expect_eq "noop exits 0" 0 "$RC"
if grep -qE '^(apt-get|apt-cache)' "$LOG"; then fail "noop changes nothing"; else pass "noop changes nothing"; fi
expect_grep "noop still reports the limit" "segfaults limit reached. segfaults threshold: 3, current segfaults count: 4" "$EVENTS"
expect_no_file "noop writes no downgrade mark" /usr/share/vexa-php-opts/downgrade_version

echo "== pid file held by a live process"
reset
sleep 30 &
holder=$!
printf '%s\n' "$holder" > /var/run/updwarden.pid
start=$(date +%s%N)
run -update -pidfile-timeout=300ms
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
kill "$holder"; wait "$holder" 2>/dev/null
expect_eq "held pid file exits 1" 1 "$RC"
expect_grep "held pid file reported" \
  "failed to write pid file: Failed to acquire lock file at /var/run/updwarden.pid in 300ms" "$EVENTS"
expect_eq "holder's pid file untouched" "$holder" "$(cat /var/run/updwarden.pid)"
expect_eq "no package command while held" "" "$(cat "$LOG")"
if [ "$elapsed_ms" -lt 5000 ]; then pass "time-out kept ($elapsed_ms ms)"; else fail "time-out took $elapsed_ms ms"; fi

echo "== stale pid files are replaced"
for content in "" "garbage" "999999999"; do
  reset
  printf '%s' "$content" > /var/run/updwarden.pid
  run -update -pidfile-timeout=300ms
  expect_eq "pid file [$content] replaced, run goes on" 0 "$RC"
done

echo "== flag errors and help do nothing"
reset
run -update -thresold=3
expect_eq "unknown flag exits 2" 2 "$RC"
expect_eq "message first" "flag provided but not defined: -thresold" "$(head -1 "$WORK/out")"
expect_grep "then the usage" "Usage of updwarden:" "$WORK/out"
expect_eq "no command on a flag error" "" "$(cat "$LOG")"
expect_no_file "no pid file on a flag error" /var/run/updwarden.pid
run -threshold=-1
expect_eq "bad value exits 2" 2 "$RC"
expect_eq "bad value message" 'invalid value "-1" for flag -threshold: parse error' "$(head -1 "$WORK/out")"
run -help
expect_eq "help exits 0" 0 "$RC"
expect_eq "help prints usage first" "Usage of updwarden:" "$(head -1 "$WORK/out")"
expect_eq "no command on help" "" "$(cat "$LOG")"

echo "== package not installed"
reset
rm "$STATE/current"
run -logging
expect_eq "missing package exits 0" 0 "$RC"
expect_grep "missing package logged" \
  "failed to get version of $PKG: failed to get version of $PKG: output: dpkg-query: no packages found matching $PKG" \
  "$WORK/out"
expect_eq "only the version query ran" "dpkg-query --showformat=\${Version} --show $PKG" "$(cat "$LOG")"

echo "== update (RHEL family)"
reset
printf 'NAME="Rocky Linux"\nID="rocky"\nVERSION_ID="9.3"\n' > "$E2E_ROOT/os-release"
echo "8.7.0-1.el9" > "$STATE/candidate"
run -update
expect_eq "rhel update exits 0" 0 "$RC"
expect_commands "rhel update runs the exact commands" \
  "rpm -q --queryformat=%{VERSION}-%{RELEASE} $PKG" \
  "rpm -q --queryformat=%{VERSION}-%{RELEASE} $PKG" \
  "yum list available $PKG" \
  "yum install $PKG zentrix-php-daemon -y"

echo "== rollback (RHEL family)"
reset
printf 'ID="rocky"\nVERSION_ID="9.3"\n' > "$E2E_ROOT/os-release"
echo "$((NOW - 3600))" > "$STATE/installtime"
echo "0.9-1" > /usr/share/vexa-php-opts/rollback_version
alerts 2
run -threshold 1
expect_eq "rhel rollback exits 0" 0 "$RC"
expect_grep "rhel downgrade command" "yum downgrade $PKG-0.9-1 zentrix-php-daemon-0.9-1 -y" "$LOG"
expect_grep "rhel install time queried" "rpm -q --qf %{INSTALLTIME} $PKG" "$LOG"
expect_grep "rhel report tagged with the os" '"os":"rocky 9.3"' "$EVENTS"

echo "== nothing newer (RHEL family)"
reset
printf 'ID="rocky"\nVERSION_ID="9.3"\n' > "$E2E_ROOT/os-release"
rm "$STATE/candidate"
run -update
expect_eq "no newer version exits 0" 0 "$RC"
if grep -q '^yum install' "$LOG"; then fail "nothing installed"; else pass "nothing installed"; fi

echo "$E2E_FAILS failure(s)"
[ "$E2E_FAILS" -eq 0 ]
