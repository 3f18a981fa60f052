#!/usr/bin/env bash
# Attacks on a WordPress site with vexa in BLOCK mode: a plugin-style web shell that runs
# a request parameter through system(), and two droppers that store an uploaded .php file
# under wp-content/uploads through a path climbing out of the plugin with "../..": one
# with move_uploaded_file, one with copy and then file_put_contents when the copy fails.
# Every attempt is blocked (no command output, no file), each leaves one decoded BLOCK
# event with its rule on the fake agent's socket; a .txt file through the same dropper is
# stored, and the site's own pages still answer.
# Usage: wordpress_attack_test.sh <vexa.so>
set -Eeuo pipefail
# Under set -e a failing command stops the script; say where (once, from the main shell).
trap '[ "$BASH_SUBSHELL" -gt 0 ] || echo "stopped at ${BASH_SOURCE[0]}:$LINENO" >&2' ERR
: "${VEXA_SOURCE_DIR:?}" "${VEXA_BIN_DIR:?}"
source "$VEXA_SOURCE_DIR/tests/wordpress/stack_test.sh"
stack_test_begin "$@" BLOCK

# Waits (60 s at most) for the agent to print a line matching the pattern.
agent_saw() { stack_wait_for "event $1" "$work/agent.log" grep -qE "$1" "$work/agent.log"; }
blocked_events() { grep -c '^event .*action=BLOCK' "$work/agent.log" || true; }
# Event lines only, cut short: a failure's detail stays readable.

agent_start accept "$work/agent.log"
stack_start_db
stack_start_nginx
stack_start_fpm -d "extension=$so"
stack_install_site

# What attackers leave in a site: a plugin whose file runs a parameter as a command, and
# two that store an uploaded file where the web server runs it.
plugin="$STACK_WP_CONTENT/plugins/site-tools"
plugin_url="$STACK_URL/wp-content/plugins/site-tools"
uploads="$STACK_WP_CONTENT/uploads"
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
cat > "$plugin/save.php" <<'PHP'
<?php
$target = __DIR__ . '/../../uploads/' . basename($_FILES['f']['name']);
if (!copy($_FILES['f']['tmp_name'], $target)) {
    file_put_contents($target, file_get_contents($_FILES['f']['tmp_name']));
}
echo is_file($target) ? "stored" : "not stored";
PHP
chown -R www-data:www-data "$plugin"
printf '<?php echo "dropper ran";\n' > "$work/cache.php"
printf '<?php echo "second dropper ran";\n' > "$work/page.php"
printf 'plain notes\n' > "$work/notes.txt"

status=$(curl -s -o "$work/shell.html" -w '%{http_code}' "$plugin_url/tools.php?cmd=id")
check "the web shell's command does not run" "$(cat "$work/shell.html")" \
  bash -c "! grep -q 'uid=' '$work/shell.html'"
check "the web shell request still gets an answer" "status $status" test "$status" = 200
check "the web shell's event reaches the agent, decoded" "$(agent_events "$work/agent.log" tail)" \
  agent_saw '^event rule=20001 .*action=BLOCK name=system .*script=[^ ]*/tools\.php .*PHPFP_A=id$'

# The control first: the same dropper stores a file that is not PHP.
status=$(curl -s -o "$work/notes.html" -w '%{http_code}' -F "f=@$work/notes.txt" "$plugin_url/store.php")
check "a .txt file moved under uploads through ../.. is stored" \
  "status $status: $(cat "$work/notes.html"); $(ls -la "$uploads")" \
  bash -c "grep -qx stored '$work/notes.html' && cmp -s '$work/notes.txt' '$uploads/notes.txt'"

# dropper_stores_nothing ORDINAL FILE SCRIPT: uploading FILE to the plugin's SCRIPT answers
# "not stored" and leaves no FILE under uploads.
dropper_stores_nothing() {
  local ordinal=$1 file=$2 script=$3 status
  status=$(curl -s -o "$work/drop.html" -w '%{http_code}' -F "f=@$work/$file" "$plugin_url/$script")
  check "the $ordinal dropper answers that nothing was stored" "status $status: $(cat "$work/drop.html")" \
    bash -c "test '$status' = 200 && grep -qx 'not stored' '$work/drop.html'"
  check "the $ordinal dropper's .php file is not stored under uploads" "$(find "$uploads" -name "$file")" \
    bash -c "! find '$uploads' -name '$file' | grep -q ."
}

dropper_stores_nothing first cache.php store.php
check "the first dropper's move_uploaded_file event reaches the agent, decoded" "$(agent_events "$work/agent.log" tail)" \
  agent_saw '^event rule=20008 .*action=BLOCK name=move_uploaded_file .*script=[^ ]*/store\.php .*PHPFP_B=[^[:space:]]*/\.\./\.\./uploads/cache\.php$'

dropper_stores_nothing second page.php save.php
check "the second dropper's copy event reaches the agent, decoded" "$(agent_events "$work/agent.log" tail)" \
  agent_saw '^event rule=20008 .*action=BLOCK name=copy .*script=[^ ]*/save\.php .*PHPFP_B=[^[:space:]]*/\.\./\.\./uploads/page\.php$'
check "the second dropper's file_put_contents event reaches the agent, decoded" "$(agent_events "$work/agent.log" tail)" \
  agent_saw '^event rule=20004 .*action=BLOCK name=file_put_contents .*script=[^ ]*/save\.php .*PHPFP_A=[^[:space:]]*/\.\./\.\./uploads/page\.php\s'

site_visit after-attack > "$work/visit.txt"
check "the site answers as a working site after the attacks" \
  "$(diff <(site_visit_expected) "$work/visit.txt")" diff <(site_visit_expected) "$work/visit.txt"
check "no php-fpm worker crashed" "$(grep -E 'signal|SIG' "$STACK_DIR/php-fpm.log" | head)" \
  test "$(stack_fpm_crashes)" -eq 0

stack_stop_all
agent_stop
# The four attempts, and nothing the control upload or the site's own requests did.
check "exactly the four attempts were blocked" "$(grep '^event .*action=BLOCK' "$work/agent.log")" \
  test "$(blocked_events)" -eq 4
check "every frame on the agent socket is whole" "$(grep -E '^(cut|undecodable) frame' "$work/agent.log" | head)" \
  bash -c "! grep -qE '^(cut|undecodable) frame' '$work/agent.log'"
check_summary wordpress_attack
