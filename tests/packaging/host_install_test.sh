#!/usr/bin/env bash
# README "Installing on a host", step by step, on a private copy of this host (a mount
# namespace over copy-on-write copies of /usr, /etc, /var and /opt): install with
# `cmake --install`, enable with phpenmod, a rule set compiled by sigforge renamed into
# the data directory, mode BLOCK in the product configuration, events to the default agent
# socket (a fake agent listens there), then `php --ri vexa` reads "activated", the agent
# gets the start-up report and a blocked call's event, and both ways of turning the
# module off work. php-fpm runs from the host's own configuration throughout, as on a
# host, and is reloaded the way its service unit does it.
set -u
. "$(dirname "$0")/host_sandbox.sh"
host_sandbox_run "$@"

SRC=${VEXA_SOURCE_DIR:?}
OPTS=/usr/share/vexa-php-opts
PHP_BRANCH=$(php -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
EXT_DIR=$(php-config --extension-dir)
# The fake agent is a test program, not installed: a copy outside the overlays.
cp "$BUILD_DIR/tests/fake_agent" "$WORK/fake_agent"

# A host already serving PHP: php-fpm as its service unit starts it, its run directory
# private to the namespace.
mount -t tmpfs tmpfs /run/php || { fail "private /run/php"; exit 1; }
FPM_SOCK=/run/php/php${PHP_BRANCH}-fpm.sock
php-fpm"$PHP_BRANCH" --nodaemonize --fpm-config "/etc/php/$PHP_BRANCH/fpm/php-fpm.conf" &
fpm=$!
trap 'kill -TERM "$fpm" 2>/dev/null; wait "$fpm" 2>/dev/null' EXIT
for _ in $(seq 200); do [ -S "$FPM_SOCK" ] && break; sleep 0.05; done
expect_eq "php-fpm serves before the installation" 1 "$([ -S "$FPM_SOCK" ] && echo 1 || echo 0)"

echo "== 1. install"
cmake --install "$BUILD_DIR" > "$WORK/install.log" 2>&1 || { fail "cmake --install"; tail -20 "$WORK/install.log"; }
for f in "$EXT_DIR/vexa.so" "/etc/php/$PHP_BRANCH/mods-available/vexa.ini" "$OPTS/.default.module.ini" \
         "$OPTS/module.ini" /usr/bin/sigforge /usr/bin/rulepack /usr/bin/regexfold /usr/bin/dictdump \
         /usr/bin/mnemolist /usr/bin/hdbtool /usr/bin/updwarden /usr/bin/iniblend; do
  expect_eq "installed: $f" 1 "$([ -f "$f" ] && echo 1 || echo 0)"
done
echo "connect_timeout=300" >> "$OPTS/module.ini"
cmake --install "$BUILD_DIR" > "$WORK/install2.log" 2>&1
expect_grep "installing again keeps the administrator's module.ini" "connect_timeout=300" "$OPTS/module.ini"

echo "== 2. enable"
phpenmod vexa
expect_eq "php lists vexa" vexa "$(php -m 2>&1 | grep -x vexa)"
expect_eq "php-cgi lists vexa" vexa "$(php-cgi -m 2>&1 | grep -x vexa)"
expect_eq "php-fpm lists vexa" vexa "$(php-fpm"$PHP_BRANCH" -m 2>&1 | grep -x vexa)"

echo "== 3. rule set"
sigforge "$OPTS/.rules.v2.new" "$SRC/tests/fixtures/sigforge/sample" > "$WORK/sigforge.log" 2>&1 ||
  { fail "sigforge"; tail -20 "$WORK/sigforge.log"; }
mv "$OPTS/.rules.v2.new" "$OPTS/.rules.v2"

echo "== 4. mode"
mkdir -p /etc/sysconfig/zentrix
printf 'TAVRIN:\n  mode: BLOCK\n' > /etc/sysconfig/zentrix/zentrix-merged.config

echo "== 5. events to the agent's socket"
expect_grep "module.ini points at the agent's socket by default" \
  "path_to_log_new=sock:/opt/zentrix/lib/tavrin.sock" "$OPTS/module.ini"
mkdir -p /opt/zentrix/lib
"$WORK/fake_agent" /opt/zentrix/lib/tavrin.sock "$WORK/events.txt" "$WORK/agent.ready" &
agent=$!
for _ in $(seq 200); do [ -e "$WORK/agent.ready" ] && break; sleep 0.05; done

echo "== 6. reload php-fpm"
kill -USR2 "$(cat "/run/php/php${PHP_BRANCH}-fpm.pid")"  # systemctl reload php8.2-fpm
sleep 1
for _ in $(seq 200); do [ -S "$FPM_SOCK" ] && break; sleep 0.05; done

echo "== 7. check"
php --ri vexa > "$WORK/ri.txt" 2>&1
expect_grep "vexa state => activated" "vexa state => activated" "$WORK/ri.txt"
expect_grep "vexa mode => block" "vexa mode => block" "$WORK/ri.txt"
expect_grep "the rule set in use" "vexa signs path => $OPTS/.rules.v2" "$WORK/ri.txt"
mkdir -p "$WORK/www"
cp "$SRC/demo/attacks/webshell.php" "$WORK/www/"
php -n "$SRC/tests/module/fcgi_request.php" "$FPM_SOCK" REQUEST_METHOD=GET \
  SCRIPT_FILENAME="$WORK/www/webshell.php" REQUEST_URI=/webshell.php REMOTE_ADDR=203.0.113.50 \
  QUERY_STRING='cmd=curl+http%3A%2F%2F127.0.0.1%3A9%2Fpayload.sh+-o+%2Ftmp%2Fpayload.sh' > "$WORK/fpm.out" 2>&1
"$WORK/fake_agent" --send-end /opt/zentrix/lib/tavrin.sock
wait "$agent"
expect_grep "the agent got the start-up report" "name=vexa_report_only" "$WORK/events.txt"
expect_grep "the agent got the start-up report of a reloaded php-fpm worker" "PHPE_PHP_SAPI=fpm-fcgi" "$WORK/events.txt"
expect_grep "the agent got the call php-fpm blocked" "action=BLOCK" "$WORK/events.txt"

echo "== 8. turn it off"
printf 'TAVRIN:\n  mode: DISABLED\n' > /etc/sysconfig/zentrix/zentrix-merged.config
php --ri vexa > "$WORK/ri-off.txt" 2>&1
expect_grep "mode DISABLED: deactivated" "vexa state => deactivated" "$WORK/ri-off.txt"
expect_grep "mode DISABLED shown" "vexa mode => disabled" "$WORK/ri-off.txt"
phpdismod vexa
expect_eq "phpdismod: php no longer loads vexa" "" "$(php -m 2>&1 | grep -i vexa)"
expect_no_file "phpdismod: fpm's link is gone" "/etc/php/$PHP_BRANCH/fpm/conf.d/20-vexa.ini"

e2e_summary host_install
