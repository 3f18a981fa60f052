#!/usr/bin/env bash
# Prints the directory of PHP's own source (its .phpt suite and run-tests.php), taken from
# Debian's source package and unpacked once into a cache outside the tree. The package of
# the installed 8.2.36 is not published as source; 8.2.32 is the nearest one that is.
# Adds a deb-src entry for bookworm beside the machine's own entries when none is there.
set -euo pipefail
version=8.2.32
package_version="$version-1~deb12u1"
cache=/var/cache/vexa
dir="$cache/php-src-$version"

mkdir -p "$cache"
exec 9>"$cache/.php-src.lock"
flock 9
if [ -f "$dir/run-tests.php" ]; then
  echo "$dir"
  exit 0
fi

have_deb_src() {
  grep -rqsE '^(deb-src\s.*\sbookworm\s|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}

# Source entries from the machine's own bookworm entries, so the same mirror (and signing
# key: apt refuses two entries for one mirror with different keys) serves both.
add_deb_src() {
  local list=/etc/apt/sources.list.d/vexa-bookworm-src.list
  local stanzas=/etc/apt/sources.list.d/vexa-bookworm-src.sources
  # A machine with only deb822 stanzas has no one-line entry: no match is not a failure.
  { grep -hsE '^deb\s+(\[[^]]*\]\s+)?\S+\s+bookworm\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list || true; } |
    sed 's/^deb /deb-src /' | sort -u > "$list"
  # deb822 stanzas whose suites include bookworm, copied as source stanzas.
  awk 'function flush() { if (s && n) { print "Types: deb-src"; for (i = 1; i <= n; i++) print line[i]; print "" } n = 0; s = 0 }
       /^[ \t]*$/ { flush(); next }
       /^#/ { next }
       /^Types:/ { next }
       /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") s = 1; line[++n] = "Suites: bookworm"; next }
       { line[++n] = $0 }
       END { flush() }' /etc/apt/sources.list.d/*.sources 2>/dev/null > "$stanzas" || true
  [ -s "$list" ] || rm -f "$list"
  [ -s "$stanzas" ] || rm -f "$stanzas"
  if [ ! -e "$list" ] && [ ! -e "$stanzas" ]; then
    echo "php_source: no bookworm package source on this machine to add a deb-src entry for" >&2
    exit 1
  fi
  apt-get update -qq
}

if ! have_deb_src; then
  add_deb_src
fi
work=$(mktemp -d "$cache/php-src.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"  # apt fetches as its own user
if ! (cd "$work" && apt-get source --download-only -qq "php8.2=$package_version") >&2; then
  apt-get update -qq
  (cd "$work" && apt-get source --download-only -qq "php8.2=$package_version") >&2
fi
tar -xJf "$work/php8.2_$version.orig.tar.xz" -C "$work"
mv "$work/php-$version" "$dir"
echo "$dir"
