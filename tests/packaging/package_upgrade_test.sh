#!/usr/bin/env bash
# The module package's whole road on a host, with the real dpkg and apt-get: the package
# made by cpack at two versions, served from a local file repository, the older one
# installed with apt-get, the module loaded from the installed files, turned off by the
# administrator, updwarden moving the host to the newer one (whose defaults changed: the
# administrator's settings take them, the module stays off) and, once crash alerts pass
# the threshold, back to the older one; removed and purged. It runs in a private mount
# namespace over copy-on-write copies of /usr, /etc, /var and /opt (so of the dpkg
# database and the apt configuration): the machine's own installation must read the same
# afterwards.
set -u
. "$(dirname "$0")/host_sandbox.sh"
host_sandbox_run "$@"

PKG=$HOST_SANDBOX_PACKAGE
OLD=8.7.0-1
NEW=8.7.1-1
OPTS=/usr/share/vexa-php-opts
REPO=$WORK/repo
PIDFILE=$WORK/updwarden.pid
EXT_DIR=$(php-config --extension-dir)
PHP_BRANCH=$(php -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')

installed_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }

echo "== the package at two versions, in a local repository"
host_sandbox_packages "$REPO" "$OLD" "$NEW"
# The agent daemon's package is outside this project; updwarden installs and pins it
# beside the module by default, so the repository offers an empty one at both versions.
for v in "$OLD" "$NEW"; do
  d=$WORK/daemon-$v
  mkdir -p "$d/DEBIAN" "$d/usr/share/doc/zentrix-php-daemon"
  printf 'Package: zentrix-php-daemon\nVersion: %s\nArchitecture: all\nMaintainer: test <test@localhost>\nDescription: stand-in for the agent daemon package\n' \
    "$v" > "$d/DEBIAN/control"
  echo "stand-in" > "$d/usr/share/doc/zentrix-php-daemon/README"
  dpkg-deb --root-owner-group --build "$d" "$REPO/zentrix-php-daemon_${v}_all.deb" > /dev/null
done
deb=$REPO/${PKG}_${NEW}_$(dpkg --print-architecture).deb
expect_eq "package file named after name, version and architecture" 1 "$([ -f "$deb" ] && echo 1 || echo 0)"
# The newer release ships changed defaults: one the administrator keeps untouched, one
# the administrator changes, and a new key.
repack=$WORK/repack
dpkg-deb -R "$deb" "$repack"
sed -i -e 's/^block_post_data_size=16k$/block_post_data_size=8k/' \
  -e 's/^config_reload_sec=60$/config_reload_sec=30/' "$repack$OPTS/.default.module.ini"
echo "startup_report_sending=on" >> "$repack$OPTS/.default.module.ini"
(cd "$repack" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
dpkg-deb --root-owner-group --build "$repack" "$deb" > /dev/null || fail "repack $NEW with new defaults"
info=$(dpkg-deb --field "$deb" Depends)
echo "   Depends: $info"
api=$(php-config --phpapi)
case ", $info," in *", phpapi-$api,"*) pass "depends on the PHP engine API it was built for (phpapi-$api)" ;;
  *) fail "no phpapi-$api in Depends: $info" ;; esac
case "$info" in *libhyperscan*) pass "shared-library dependencies computed (Hyperscan)" ;;
  *) fail "no Hyperscan library package in Depends: $info" ;; esac
case "$info" in *libc6*) pass "shared-library dependencies computed (libc6)" ;;
  *) fail "no libc6 in Depends: $info" ;; esac
outside=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' |
  grep -vE "^/$|^/usr/$|^/usr/bin/|^/usr/lib/$|^/usr/lib/php/$|^${EXT_DIR}/|^/usr/share/$|^$OPTS/|^/usr/share/doc/$|^/usr/share/doc/$PKG/|^/usr/share/lintian/$|^/usr/share/lintian/overrides/$|^/usr/share/lintian/overrides/$PKG$|^/usr/share/man/$|^/usr/share/man/man1/$|^/usr/share/man/man1/[a-z]+\.1\.gz$|^/etc/$|^/etc/php/$|^/etc/php/$PHP_BRANCH/$|^/etc/php/$PHP_BRANCH/mods-available/")
expect_eq "no file outside the package's own paths" "" "$outside"
expect_eq "the programs are in the package" 8 \
  "$(dpkg-deb --contents "$deb" | grep -cE '\./usr/bin/(sigforge|rulepack|regexfold|dictdump|mnemolist|hdbtool|updwarden|iniblend)$')"
expect_eq "the administrator's module.ini is not in the package" 0 \
  "$(dpkg-deb --contents "$deb" | grep -c "$OPTS/module.ini$")"
expect_eq "the ini snippet is a configuration file" "/etc/php/$PHP_BRANCH/mods-available/vexa.ini" \
  "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)"

(cd "$REPO" && dpkg-scanpackages --multiversion . > Packages 2> "$WORK/scan.log") ||
  { fail "dpkg-scanpackages"; cat "$WORK/scan.log"; }
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
echo "deb [trusted=yes] file:$REPO ./" > /etc/apt/sources.list.d/vexa-test.list
apt-get update -q > "$WORK/apt-update.log" 2>&1 || { fail "apt-get update"; tail -20 "$WORK/apt-update.log"; }

echo "== the older version installed with apt-get"
if apt-get install -y "$PKG=$OLD" "zentrix-php-daemon=$OLD" > "$WORK/apt-install.log" 2>&1; then
  pass "apt-get installs $PKG $OLD"
else
  fail "apt-get install $PKG=$OLD"; tail -30 "$WORK/apt-install.log"
fi
expect_eq "dpkg knows the older version" "$OLD" "$(installed_version "$PKG")"
expect_eq "the module is in PHP's extension directory" 1 "$([ -f "$EXT_DIR/vexa.so" ] && echo 1 || echo 0)"
expect_eq "the defaults became the administrator's module.ini" "$(cat "$OPTS/.default.module.ini")" "$(cat "$OPTS/module.ini" 2>/dev/null)"
for sapi in cli cgi fpm; do
  expect_eq "postinst enabled the module for $sapi" "/etc/php/$PHP_BRANCH/mods-available/vexa.ini" \
    "$(readlink -f "/etc/php/$PHP_BRANCH/$sapi/conf.d/20-vexa.ini")"
done
php -n -d extension=vexa.so --ri vexa > "$WORK/ri.txt" 2>&1
expect_grep "the installed module loads: php -n -d extension=vexa.so --ri vexa" "vexa pkg ver => 8.7.0" "$WORK/ri.txt"
expect_eq "the enabled module loads with PHP's own configuration" vexa "$(php -m 2>&1 | grep -x vexa)"
expect_eq "the package's changelog names the older version" "$PKG ($OLD)" \
  "$(zcat "/usr/share/doc/$PKG/changelog.Debian.gz" | head -1 | cut -d' ' -f1-2)"
echo "connect_timeout=250" >> "$OPTS/module.ini"
sed -i 's/^config_reload_sec=60$/config_reload_sec=120/' "$OPTS/module.ini"
# The README's way to turn the module off; an update must not turn it on again.
phpdismod vexa

echo "== updwarden's update run installs the newer version"
mkdir -p /var/ossec/logs/alerts
: > /var/ossec/logs/alerts/alerts.log
updwarden -update -logging -pidfile "$PIDFILE" > "$WORK/update.out" 2>&1
expect_eq "update run exits 0" 0 "$?"
expect_eq "dpkg knows the newer version" "$NEW" "$(installed_version "$PKG")"
expect_eq "the daemon package came along" "$NEW" "$(installed_version zentrix-php-daemon)"
expect_eq "the replaced version is remembered" "$OLD" "$(cat "$OPTS/rollback_version" 2>/dev/null)"
expect_grep "the administrator's module.ini survives the update" "connect_timeout=250" "$OPTS/module.ini"
expect_grep "a key left at its old default takes the new one" "block_post_data_size=8k" "$OPTS/module.ini"
expect_grep "a key the administrator changed keeps its value" "config_reload_sec=120" "$OPTS/module.ini"
expect_grep "a key new in the defaults is added" "startup_report_sending=on" "$OPTS/module.ini"
expect_eq "the module the administrator turned off stays off: php -m" "" "$(php -m 2>&1 | grep -i vexa)"
for sapi in cli cgi fpm; do
  expect_no_file "the module stays off for $sapi" "/etc/php/$PHP_BRANCH/$sapi/conf.d/20-vexa.ini"
done
expect_eq "the newer package's changelog is installed" "$PKG ($NEW)" \
  "$(zcat "/usr/share/doc/$PKG/changelog.Debian.gz" | head -1 | cut -d' ' -f1-2)"
php -n -d extension=vexa.so --ri vexa > "$WORK/ri.txt" 2>&1
expect_grep "the newer module loads" "vexa state =>" "$WORK/ri.txt"
# The administrator turns it on again.
phpenmod vexa
updwarden -update -logging -pidfile "$PIDFILE" > "$WORK/update2.out" 2>&1
expect_eq "second update run exits 0" 0 "$?"
expect_grep "updwarden reports the newer version installed" \
  "skipping update: latest version of $PKG is installed: $NEW" "$WORK/update2.out"

echo "== crash alerts over the threshold put the older version back"
sleep 1.1  # alerts strictly after the installation's time stamp
now=$(date +%s)
for i in 1 2 3 4; do
  printf '** Alert %s.%03d: - syslog,errors,\n%s host->/var/log/messages\nRule: 1010 (level 8) -> '\''Process segfaulted.'\''\nkernel: php-fpm8.2[%d]: segfault at 0 ip 00007f in vexa.so[7f00+1000]\n\n' \
    "$now" "$i" "$(date -u +%Y)" "$((4000 + i))" >> /var/ossec/logs/alerts/alerts.log
done
updwarden -threshold 3 -logging -pidfile "$PIDFILE" > "$WORK/check.out" 2>&1
expect_eq "check run exits 0" 0 "$?"
expect_eq "dpkg knows the older version again" "$OLD" "$(installed_version "$PKG")"
expect_eq "the daemon package went back too" "$OLD" "$(installed_version zentrix-php-daemon)"
expect_eq "the bad version is marked" "$NEW" "$(cat "$OPTS/downgrade_version" 2>/dev/null)"
php -n -d extension=vexa.so --ri vexa > "$WORK/ri.txt" 2>&1
expect_grep "the older module loads again" "vexa pkg ver => 8.7.0" "$WORK/ri.txt"
expect_eq "the module stays enabled across the downgrade" vexa "$(php -m 2>&1 | grep -x vexa)"
expect_eq "the older package's changelog is installed again" "$PKG ($OLD)" \
  "$(zcat "/usr/share/doc/$PKG/changelog.Debian.gz" | head -1 | cut -d' ' -f1-2)"
updwarden -update -logging -pidfile "$PIDFILE" > "$WORK/update3.out" 2>&1
expect_grep "the marked version is not installed again" \
  "skipping update: available version == downgraded version: $NEW" "$WORK/update3.out"
expect_eq "still the older version" "$OLD" "$(installed_version "$PKG")"

echo "== a merge that fails leaves module.ini as it was and says so"
# iniblend refuses a file with a zero byte in it.
printf 'send_on_shutdown=on\0\n' >> "$OPTS/module.ini"
cp "$OPTS/module.ini" "$WORK/module.ini.before"
if apt-get install -y --reinstall "$PKG=$OLD" > "$WORK/apt-reinstall.log" 2>&1; then
  pass "the installation goes on when the merge fails"
else
  fail "apt-get install --reinstall"; tail -20 "$WORK/apt-reinstall.log"
fi
expect_file "module.ini is unchanged" "$WORK/module.ini.before" "$OPTS/module.ini"
expect_grep "the installation says the defaults were not merged" \
  "the new default settings were not merged into $OPTS/module.ini, which is unchanged" "$WORK/apt-reinstall.log"
expect_eq "the old defaults are kept for a merge by hand" 1 \
  "$([ -f "/var/lib/$PKG/previous.default.module.ini" ] && echo 1 || echo 0)"
sed -i '$d' "$OPTS/module.ini"

echo "== removal disables the module, purge takes what the package made"
# A rule set of the administrator's own: the package never made it, purge leaves it.
printf 'rules of the administrator\n' > "$OPTS/.rules.v2"
apt-get remove -y "$PKG" > "$WORK/apt-remove.log" 2>&1 || { fail "apt-get remove"; tail -20 "$WORK/apt-remove.log"; }
expect_no_file "removal disabled the module" "/etc/php/$PHP_BRANCH/cli/conf.d/20-vexa.ini"
expect_no_file "the module file is gone" "$EXT_DIR/vexa.so"
expect_eq "PHP starts without it" "" "$(php -m 2>&1 | grep -i vexa)"
expect_grep "the administrator's module.ini stays until purge" "connect_timeout=250" "$OPTS/module.ini"
expect_eq "removal marks the module disabled by the package, not by the administrator" "" \
  "$(find /var/lib/php/modules -path '*_by_admin/vexa')"
apt-get purge -y "$PKG" > "$WORK/apt-purge.log" 2>&1 || { fail "apt-get purge"; tail -20 "$WORK/apt-purge.log"; }
expect_no_file "purge removes module.ini" "$OPTS/module.ini"
expect_no_file "purge removes the ini snippet" "/etc/php/$PHP_BRANCH/mods-available/vexa.ini"
# Everything under /usr, /etc, /var and /opt that names the module, written since the
# sandbox began (the overlays hold exactly that), but apt's own lists of the test's
# repository; deleted files are whiteouts (character devices) there.
left=$(cd "$WORK" && find up_usr up_etc up_var up_opt ! -type c ! -name .vexa-host-sandbox \
         \( -name '*vexa*' -o -path '*vexa-php-opts/*' \) | sed -e 's|^up_\([a-z]*\)|/\1|' |
       grep -v -e '^/var/lib/apt/lists/' -e '^/etc/apt/sources.list.d/vexa-test.list$' | sort)
expect_eq "purge leaves only the administrator's rule set" "$OPTS
$OPTS/.rules.v2" "$left"

e2e_summary package_upgrade
