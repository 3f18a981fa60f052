#!/usr/bin/env bash
# The system at work on sample data: rule sources compiled by both builders, the
# administrator's regex list and a call-chain hash database built, and PHP running with
# vexa loaded over the resulting data directory (bound over the fixed one in a private
# mount namespace, so the real system is never touched).
#   scripts/demo.sh [build directory, relative to the source tree or absolute]
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build=$root/$build ;; esac
bin="$build/bin"
work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Run inside each private mount namespace: binds a demo directory over a fixed path. The
# fixed paths need not exist on the machine: their mount points are made in overlays of
# /usr/share and /etc whose writes go to a tmpfs of the namespace, gone with it.
bind_fixed() {  # demo directory, fixed path
  local top
  case "$2" in /usr/share/*) top=/usr/share ;; /etc/*) top=/etc ;; *) return 1 ;; esac
  local scratch=$work/overlay$$${top//\//_}
  if [ ! -d "$scratch" ]; then
    mkdir "$scratch"
    mount -t tmpfs tmpfs "$scratch"
    mkdir "$scratch/upper" "$scratch/work"
    mount -t overlay overlay -o "lowerdir=$top,upperdir=$scratch/upper,workdir=$scratch/work" "$top"
  fi
  mkdir -p "$2"
  mount --bind "$1" "$2"
}
export -f bind_fixed

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "sigforge: compile the sample rules into .rules.v2"
mkdir -p "$work/data"
"$bin/sigforge" "$work/rules.v2" "$root/tests/fixtures/sigforge/sample"

step "rulepack: build the older rule storage, its dump, and verify it"
cp -r "$root/tests/fixtures/rulepack/sources" "$work/rp"
(cd "$work/rp" && "$bin/rulepack" mkbin && "$bin/rulepack" mkdump .rules .rulesdump \
   && "$bin/rulepack" test .rulesdump)
cp "$work/rp/.rules" "$work/rp/.rulesdump" "$work/data/"
: > "$work/data/.vexa-lock"

step "hdbtool: build and check a call-chain hash database"
"$bin/hdbtool" make "$work/data/tv_v1.hdb" "1:1:$root/demo/call-chains.txt"
"$bin/hdbtool" check "$work/data/tv_v1.hdb" 1:12:9f2c4e1a7b3d5c60 1:8:1d2e3f4a5b6c7d8e

step "mnemolist: the built-in mnemonic table (first lines)"
"$bin/mnemolist" | head -8

# The module and the inspection tools read fixed paths: give them the demo's data there.
mkdir -p "$work/admin"
cp "$root/demo/admin-regex.txt" "$work/admin/tv-combined.txt"
unshare -m --propagation private bash -s "$bin" "$work" <<'INNER'
set -euo pipefail
bin=$1 work=$2
bind_fixed "$work/data" /usr/share/vexa-php-opts
bind_fixed "$work/admin" /etc/sysconfig/zentrix/malware-filters-admin-conf

printf '\n\033[1m== regexfold: compile the administrator regex list, then test a path\033[0m\n'
"$bin/regexfold"
"$bin/regexfold" /var/www/site/wp-content/uploads/shell.php || true

printf '\n\033[1m== dictdump: group and function tables of the installed rule storage\033[0m\n'
"$bin/dictdump" -g | head -8
"$bin/dictdump" -f | head -8

# The module prefers the rule database when both formats are installed.
cp "$work/rules.v2" /usr/share/vexa-php-opts/.rules.v2

printf '\n\033[1m== PHP with vexa loaded\033[0m\n'
php -n -d extension="$bin/vexa.so" -r 'echo "vexa ", phpversion("vexa"), " loaded into PHP ", PHP_VERSION, "\n";'
php -n -d extension="$bin/vexa.so" -m | grep -x vexa
INNER

step "PHP under attack: php-cgi with vexa loaded, mode BLOCK, events on a fake agent"
agent="$build/tests/fake_agent"
mkdir -p "$work/conf" "$work/www/uploads"
cp "$root/demo/attacks/"*.php "$work/www/"
printf 'TAVRIN:\n  mode: BLOCK\n' >"$work/conf/zentrix-merged.config"
printf 'path_to_log_new=sock:%s/agent.sock\n' "$work" >"$work/data/module.ini"
"$agent" "$work/agent.sock" "$work/events.txt" "$work/agent.ready" &
agent_pid=$!
for _ in $(seq 1 200); do [ -e "$work/agent.ready" ] && break; sleep 0.05; done
unshare -m --propagation private bash -s "$bin" "$work" <<'INNER'
set -uo pipefail
bin=$1 work=$2
bind_fixed "$work/data" /usr/share/vexa-php-opts
bind_fixed "$work/conf" /etc/sysconfig/zentrix
cp "$work/rules.v2" /usr/share/vexa-php-opts/.rules.v2
cgi() {  # script, query string
  env REDIRECT_STATUS=200 REQUEST_METHOD=GET SCRIPT_FILENAME="$work/www/$1" QUERY_STRING="$2" \
    REQUEST_URI="/$1?$2" REMOTE_ADDR=203.0.113.50 php-cgi -n -d extension="$bin/vexa.so" | sed '1,/^\r*$/d'
}
echo "GET /webshell.php?cmd=curl http://127.0.0.1:9/payload.sh -o /tmp/payload.sh"
cgi webshell.php 'cmd=curl+http%3A%2F%2F127.0.0.1%3A9%2Fpayload.sh+-o+%2Ftmp%2Fpayload.sh'
echo "GET /dropper.php"
cgi dropper.php ''
INNER
"$agent" --send-end "$work/agent.sock"
wait "$agent_pid"

step "The agent's decoded events"
# One event a line: key fields, then the environment entries separated by tabs.
grep -v 'name=vexa_report_only' "$work/events.txt" | grep '^event' | while IFS= read -r line; do
  field() { tr '\t' '\n' <<<"$line" | sed -n "s/^$1=//p" | head -n1; }
  head=${line%%$'\t'*}
  echo "rule:      $(sed -n 's/.*rule=\([0-9]*\).*/\1/p' <<<"$head") ($(sed -n 's/.*description=[^:]*:\(.*\)/\1/p' <<<"$head"))"
  echo "action:    $(sed -n 's/.*action=\([A-Z]*\).*/\1/p' <<<"$head")"
  echo "function:  $(field PHPFP_NAM)"
  echo "argument:  $(field PHPFP_A)"
  echo "URI:       $(field PHPE_REQUEST_URI)"
  echo "client:    $(sed -n 's/.* ip=\([^ ]*\).*/\1/p' <<<"$head")"
  echo
done
