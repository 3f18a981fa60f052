#!/usr/bin/env bash
# WordPress under php-fpm behind nginx with MariaDB (Debian's packages), installed through
# wp-admin/install.php, with vexa in BLOCK mode over a realistic rule set: the front page,
# a post, a login, a comment and a media upload answer as they do without vexa, and a
# load run (wrk, 8 connections, 20 s) on the front page and a plugin page that writes a
# cache file gets no 5xx answer, kills no php-fpm worker, blocks nothing, and leaves every
# event frame on the fake agent's socket whole: one decoded event per cache write.
# Usage: wordpress_e2e_test.sh <vexa.so>
set -Eeuo pipefail
# Under set -e a failing command stops the script; say where (once, from the main shell).
trap '[ "$BASH_SUBSHELL" -gt 0 ] || echo "stopped at ${BASH_SOURCE[0]}:$LINENO" >&2' ERR
: "${VEXA_SOURCE_DIR:?}" "${VEXA_BIN_DIR:?}"
source "$VEXA_SOURCE_DIR/tests/wordpress/stack_test.sh"
stack_test_begin "$@" BLOCK
agent_start accept "$work/agent.log"

stack_start_db
stack_start_nginx
stack_start_fpm
stack_install_site

# PHP's own messages without their time: WordPress warns by itself on some pages, and
# vexa must add none.
php_messages() { sed 's/^\[[^]]*\] //' "$STACK_DIR/php-errors.log" | sort -u; }

# Without vexa first: the visit must show what a working site shows, or the comparison
# below proves nothing.
: > "$STACK_DIR/php-errors.log"
site_visit plain > "$work/plain.txt"
php_messages > "$work/plain-messages.txt"
check "without vexa the site answers as a working site" \
  "$(diff <(site_visit_expected) "$work/plain.txt")" diff <(site_visit_expected) "$work/plain.txt"
stack_stop_fpm

: > "$STACK_DIR/php-errors.log"
stack_start_fpm -d "extension=$so"
status=$(curl -s "$STACK_URL/wp-login.php" -o "$work/probe.html" -w '%{http_code}')
check "php-fpm with vexa answers" "status $status" test "$status" = 200
check "vexa is mapped in every php-fpm worker" "$(cat "$STACK_DIR/php-fpm.out")" \
  test "$(stack_fpm_workers_mapping "$so")" -eq "$STACK_FPM_WORKERS"
site_visit vexa > "$work/vexa.txt"
check "with vexa in BLOCK mode every step answers as without it" \
  "$(diff "$work/plain.txt" "$work/vexa.txt")" diff "$work/plain.txt" "$work/vexa.txt"

# A plugin page of the kind caching plugins have: each request writes the worker's cache
# file, and every write is an event the module sends to the agent.
mkdir -p "$STACK_WP_CONTENT/plugins/page-cache" "$STACK_WP_CONTENT/cache"
cat > "$STACK_WP_CONTENT/plugins/page-cache/render.php" <<'PHP'
<?php
$page = str_repeat("<p>cached page</p>\n", 200) . microtime(true);
$file = __DIR__ . '/../../cache/page-' . getmypid() . '.html';
echo file_put_contents($file, $page) === strlen($page) ? "cached\n" : "not cached\n";
PHP
chown -R www-data:www-data "$STACK_WP_CONTENT/plugins/page-cache" "$STACK_WP_CONTENT/cache"
render_url=/wp-content/plugins/page-cache/render.php
status=$(curl -s -o "$work/render.html" -w '%{http_code}' "$STACK_URL$render_url")
check "the cache page answers with vexa" "status $status: $(cat "$work/render.html")" \
  bash -c "test '$status' = 200 && grep -qx cached '$work/render.html'"

# Load: 8 connections for 20 s, alternating the front page and the cache page.
: > "$STACK_DIR/access.log"
wrk -t 4 -c 8 -d 20s -s "$VEXA_SOURCE_DIR/tests/wordpress/load_mix.lua" "$STACK_URL/" > "$work/wrk.txt" 2>&1 || true
requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/wrk.txt")
check "the load run made requests" "$(cat "$work/wrk.txt")" test "${requests:-0}" -gt 0
front_answers=$(awk '$1 == 200 && $3 == "/"' "$STACK_DIR/access.log" | wc -l)
cache_writes=$(awk -v url="$render_url" '$1 == 200 && $3 == url' "$STACK_DIR/access.log" | wc -l)
check "the load run served both pages ($front_answers front pages, $cache_writes cache writes)" \
  "$(cut -d' ' -f1,3 "$STACK_DIR/access.log" | sort | uniq -c)" test "$front_answers" -gt 0 -a "$cache_writes" -gt 0
errors=$(awk '$1 >= 500' "$STACK_DIR/access.log" | wc -l)
check "no 5xx answer under load (${requests:-0} requests)" \
  "$(awk '$1 >= 500' "$STACK_DIR/access.log" | sort | uniq -c | head)" test "$errors" -eq 0
check "no php-fpm worker crashed" "$(grep -E 'signal|SIG' "$STACK_DIR/php-fpm.log" | head)" \
  test "$(stack_fpm_crashes)" -eq 0
php_messages | comm -23 - "$work/plain-messages.txt" > "$work/new-messages.txt"
check "vexa adds no PHP message to the site's" "$(head "$work/new-messages.txt")" test ! -s "$work/new-messages.txt"

stack_stop_all
agent_stop
# Event lines only, cut short: a failure's detail stays readable.
summary=$(grep '^frames=' "$work/agent.log" || true)
events=$(grep -c '^event ' "$work/agent.log" || true)
check "the fake agent closed with its summary" "$(tail -n 5 "$work/agent.log")" test -n "$summary"
check "every frame on the agent socket is whole and decoded ($events events)" \
  "$summary; $(grep -E '^(cut|undecodable) frame' "$work/agent.log" | head)" \
  test "$summary" = "frames=$events bad=0 cut=0"
# Each cache write under load (and the one before) is one decoded event with its call's
# function, script, request and file.
write_events=$(grep -cE "^event rule=0 .*action=LOG name=file_put_contents .*script=[^ ]*/render\.php uri=$render_url .*PHPFP_A=[^[:space:]]*/cache/page-[0-9]+\.html" "$work/agent.log" || true)
check "one decoded event per cache write ($write_events events, $((cache_writes + 1)) writes)" \
  "$(agent_events "$work/agent.log" head)" test "$write_events" -eq $((cache_writes + 1))
check "none of the site's requests was blocked" "$(grep '^event .*action=BLOCK' "$work/agent.log" | cut -c1-300 | head)" \
  bash -c "! grep -q '^event .*action=BLOCK' '$work/agent.log'"
printf 'wordpress_e2e: %s requests under load in 20 s (%s cache writes); agent: %s\n' \
  "${requests:-0}" "$cache_writes" "$summary"
check_summary wordpress_e2e
