#!/usr/bin/env bash
# WordPress under php-fpm behind nginx with MariaDB (Debian's packages), installed through
# wp-admin/install.php, with vexa in BLOCK mode over a realistic rule set: the front page,
# a post, a login, a comment and a media upload answer as they do without vexa, and a
# load run (wrk, 8 connections, 20 s) gets no 5xx answer, kills no php-fpm worker and
# leaves every frame on the fake agent's socket whole.
# Usage: wordpress_e2e_test.sh <vexa.so>
set -euo pipefail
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

# Load on the front page: 8 connections for 20 s.
: > "$STACK_DIR/access.log"
wrk -t 4 -c 8 -d 20s "$STACK_URL/" > "$work/wrk.txt" 2>&1 || true
requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/wrk.txt")
check "the load run made requests" "$(cat "$work/wrk.txt")" test "${requests:-0}" -gt 0
errors=$(awk '$1 >= 500' "$STACK_DIR/access.log" | wc -l)
check "no 5xx answer under load (${requests:-0} requests)" \
  "$(awk '$1 >= 500' "$STACK_DIR/access.log" | sort | uniq -c | head)" test "$errors" -eq 0
check "no php-fpm worker crashed" "$(grep -E 'signal|SIG' "$STACK_DIR/php-fpm.log" | head)" \
  test "$(stack_fpm_crashes)" -eq 0
php_messages | comm -23 - "$work/plain-messages.txt" > "$work/new-messages.txt"
check "vexa adds no PHP message to the site's" "$(head "$work/new-messages.txt")" test ! -s "$work/new-messages.txt"

stack_stop_all
agent_stop
check "the fake agent closed with its summary" "$(cat "$work/agent.log")" grep -q '^frames=' "$work/agent.log"
check "every frame on the agent socket is whole" "$(grep -E '^(cut|undecodable) frame' "$work/agent.log" | head)" \
  bash -c "! grep -qE '^(cut|undecodable) frame' '$work/agent.log'"
printf 'wordpress_e2e: %s requests under load in 20 s; agent: %s\n' "${requests:-0}" "$(tail -n 1 "$work/agent.log")"
check_summary wordpress_e2e
