#!/usr/bin/env bash
# README "Installing on a host", step by step, on a private copy of this host (a mount
# namespace over copy-on-write copies of /usr, /etc, /var and /opt): the package made as
# `make package` makes it, installed with `apt-get install ./zentrix-php-vexa_*.deb`,
# which enables the module and restarts php-fpm; a rule set compiled by sigforge renamed
# into the data directory, mode BLOCK in the product configuration, events to the default
# agent socket (a fake agent listens there, its socket writable by php-fpm's pool user
# only, not by everyone), then `php --ri vexa` reads "activated", the agent gets the
# start-up report and a blocked call's event, and the php-fpm worker's own answer shows
# the call blocked. Turned off with mode DISABLED, then removed with apt-get: php-fpm's
# workers no longer load it. Last the way without the package: `make install`, phpenmod
# and phpdismod. php-fpm runs from the host's own configuration throughout, as on a host;
# the restarts the packages ask of its service are done to it as its service unit does.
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
FPM_PID=/run/php/php${PHP_BRANCH}-fpm.pid
php-fpm"$PHP_BRANCH" --nodaemonize --fpm-config "/etc/php/$PHP_BRANCH/fpm/php-fpm.conf" &
fpm=$!
trap 'kill -TERM "$fpm" 2>/dev/null; wait "$fpm" 2>/dev/null' EXIT
for _ in $(seq 200); do [ -S "$FPM_SOCK" ] && [ -s "$FPM_PID" ] && break; sleep 0.05; done
expect_eq "php-fpm serves before the installation" 1 "$([ -S "$FPM_SOCK" ] && echo 1 || echo 0)"
# invoke-rc.d asks policy-rc.d before it acts on a service: here the service manager's
# restart of php-fpm is the master re-reading its configuration and starting new workers.
cat > /usr/sbin/policy-rc.d <<POLICY
#!/bin/sh
echo "\$*" >> $WORK/service-actions.txt
case "\$*" in *php$PHP_BRANCH-fpm*) kill -USR2 "\$(cat $FPM_PID)" ;; esac
exit 101
POLICY
chmod 0755 /usr/sbin/policy-rc.d

mkdir -p "$WORK/www"
cp "$SRC/demo/attacks/webshell.php" "$WORK/www/"
echo '<?php echo extension_loaded("vexa") ? "vexa loaded\n" : "vexa not loaded\n";' > "$WORK/www/probe.php"
fpm_get() {  # script, query string: the worker's answer on standard output
  php -n "$SRC/tests/module/fcgi_request.php" "$FPM_SOCK" REQUEST_METHOD=GET \
    SCRIPT_FILENAME="$WORK/www/$1" REQUEST_URI="/$1" REMOTE_ADDR=203.0.113.50 QUERY_STRING="$2" 2>&1
}
# What php-fpm's workers answer once a restart asked of its service is done: the master
# re-executes and its new workers start from the configuration as it is now.
fpm_probe_until() {  # expected answer
  local answer
  for _ in $(seq 100); do
    answer=$(fpm_get probe.php '')
    [ "$answer" = "$1" ] && break
    sleep 0.1
  done
  echo "$answer"
}

echo "== 1. install"
host_sandbox_packages "$WORK/pkg" "$(sed -n 's/^set(CPACK_VEXA_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD_DIR/CPackConfig.cmake")"
(cd "$WORK/pkg" && apt-get install -y ./"$HOST_SANDBOX_PACKAGE"_*.deb) > "$WORK/install.log" 2>&1 ||
  { fail "apt-get install ./$HOST_SANDBOX_PACKAGE_*.deb"; tail -20 "$WORK/install.log"; }
for f in "$EXT_DIR/vexa.so" "/etc/php/$PHP_BRANCH/mods-available/vexa.ini" "$OPTS/.default.module.ini" \
         "$OPTS/module.ini" /usr/bin/sigforge /usr/bin/rulepack /usr/bin/regexfold /usr/bin/dictdump \
         /usr/bin/mnemolist /usr/bin/hdbtool /usr/bin/updwarden /usr/bin/iniblend \
         /usr/share/man/man1/sigforge.1.gz /usr/share/man/man1/updwarden.1.gz; do
  expect_eq "installed: $f" 1 "$([ -f "$f" ] && echo 1 || echo 0)"
done

echo "== 2. enabled by the package"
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

echo "== 5. events to the agent's socket, writable by the users PHP runs as"
expect_grep "module.ini points at the agent's socket by default" \
  "path_to_log_new=sock:/opt/zentrix/lib/tavrin.sock" "$OPTS/module.ini"
mkdir -p /opt/zentrix/lib
"$WORK/fake_agent" /opt/zentrix/lib/tavrin.sock "$WORK/events.txt" "$WORK/agent.ready" &
agent=$!
for _ in $(seq 200); do [ -e "$WORK/agent.ready" ] && break; sleep 0.05; done
pool_user=$(sed -n 's/^user = //p' "/etc/php/$PHP_BRANCH/fpm/pool.d/www.conf")
chown "root:$pool_user" /opt/zentrix/lib/tavrin.sock && chmod 0660 /opt/zentrix/lib/tavrin.sock

echo "== 6. php-fpm restarted by the installation"
expect_grep "the installation asked php-fpm's service to restart" "php$PHP_BRANCH-fpm (restart)" "$WORK/service-actions.txt"
expect_eq "the php-fpm worker loads vexa without a reload by hand" "vexa loaded" "$(fpm_probe_until "vexa loaded")"

echo "== 7. check"
php --ri vexa > "$WORK/ri.txt" 2>&1
expect_grep "vexa state => activated" "vexa state => activated" "$WORK/ri.txt"
expect_grep "vexa mode => block" "vexa mode => block" "$WORK/ri.txt"
expect_grep "the rule set in use" "vexa signs path => $OPTS/.rules.v2" "$WORK/ri.txt"
fpm_get webshell.php 'cmd=curl+http%3A%2F%2F127.0.0.1%3A9%2Fpayload.sh+-o+%2Ftmp%2Fpayload.sh' > "$WORK/fpm.out"
expect_grep "the php-fpm worker's answer: system() blocked" "web shell: system() returned NULL" "$WORK/fpm.out"
"$WORK/fake_agent" --send-end /opt/zentrix/lib/tavrin.sock
wait "$agent"
expect_grep "the agent got the start-up report" "name=vexa_report_only" "$WORK/events.txt"
expect_grep "the agent got the start-up report of a php-fpm worker" "PHPE_PHP_SAPI=fpm-fcgi" "$WORK/events.txt"
expect_grep "the agent got the call php-fpm blocked" "action=BLOCK" "$WORK/events.txt"

echo "== 8. turn it off"
printf 'TAVRIN:\n  mode: DISABLED\n' > /etc/sysconfig/zentrix/zentrix-merged.config
php --ri vexa > "$WORK/ri-off.txt" 2>&1
expect_grep "mode DISABLED: deactivated" "vexa state => deactivated" "$WORK/ri-off.txt"
expect_grep "mode DISABLED shown" "vexa mode => disabled" "$WORK/ri-off.txt"
: > "$WORK/service-actions.txt"
apt-get remove -y "$HOST_SANDBOX_PACKAGE" > "$WORK/remove.log" 2>&1 ||
  { fail "apt-get remove"; tail -20 "$WORK/remove.log"; }
expect_eq "apt-get remove: php no longer loads vexa" "" "$(php -m 2>&1 | grep -i vexa)"
expect_no_file "apt-get remove: fpm's link is gone" "/etc/php/$PHP_BRANCH/fpm/conf.d/20-vexa.ini"
expect_grep "the removal asked php-fpm's service to restart" "php$PHP_BRANCH-fpm (restart)" "$WORK/service-actions.txt"
expect_eq "apt-get remove: the php-fpm worker no longer loads vexa" "vexa not loaded" "$(fpm_probe_until "vexa not loaded")"
expect_grep "apt-get remove keeps the administrator's settings" "path_to_log_new=" "$OPTS/module.ini"

echo "== without the package: make install, phpenmod, phpdismod"
echo "connect_timeout=300" >> "$OPTS/module.ini"
cmake --install "$BUILD_DIR" > "$WORK/cmake-install.log" 2>&1 || { fail "cmake --install"; tail -20 "$WORK/cmake-install.log"; }
for f in "$EXT_DIR/vexa.so" "/etc/php/$PHP_BRANCH/mods-available/vexa.ini" "$OPTS/.default.module.ini" /usr/bin/iniblend \
         /usr/share/man/man1/iniblend.1.gz; do
  expect_eq "make install: $f" 1 "$([ -f "$f" ] && echo 1 || echo 0)"
done
expect_grep "make install keeps the administrator's module.ini" "connect_timeout=300" "$OPTS/module.ini"
phpenmod vexa
expect_eq "phpenmod: php lists vexa" vexa "$(php -m 2>&1 | grep -x vexa)"
phpdismod vexa
expect_eq "phpdismod: php no longer loads vexa" "" "$(php -m 2>&1 | grep -i vexa)"
expect_no_file "phpdismod: fpm's link is gone" "/etc/php/$PHP_BRANCH/fpm/conf.d/20-vexa.ini"

e2e_summary host_install
