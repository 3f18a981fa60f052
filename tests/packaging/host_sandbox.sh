# Shared by the packaging tests (sourced): a private mount namespace that stands for a
# whole host. /usr, /etc, /var and /opt are copy-on-write overlays of the machine's own,
# so the real dpkg database and apt configuration are the starting point, and every file
# dpkg, apt, phpenmod or the module's programs write lands in the overlay, which goes
# away with the namespace. Nothing on the machine changes: the caller checks that after
# the namespace is gone.
#
#   host_sandbox_run "$@"    at the top of a script: set-up outside, then the script
#                            again inside with --inside; returns only inside, with WORK
#                            (a directory shared with the outside) and BUILD_DIR set
#   host_sandbox_packages OUT VERSION...   the project's package at each version, made
#                            by cpack from the build tree into OUT

. "$(dirname "${BASH_SOURCE[0]}")/../support/e2e_lib.sh"

HOST_SANDBOX_PACKAGE=zentrix-php-vexa

# What the machine has of the package before and after: must be the same.
host_sandbox_fingerprint() {
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$HOST_SANDBOX_PACKAGE" 2>/dev/null
  ls -l /usr/bin/updwarden /usr/bin/sigforge /etc/php/*/mods-available/vexa.ini \
        /etc/php/*/cli/conf.d/*vexa.ini "$(php-config --extension-dir)/vexa.so" \
        /usr/share/vexa-php-opts/.default.module.ini /usr/share/vexa-php-opts/rollback_version 2>&1 | sort
}

host_sandbox_run() {
  if [ "${1:-}" = --inside ]; then
    host_sandbox_inside
    return 0
  fi
  if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for a private mount namespace"; exit 77; fi
  if ! unshare -m --propagation private true 2>/dev/null; then echo "SKIP: unshare -m not permitted"; exit 77; fi
  local work before after rc=0
  work=$(mktemp -d /tmp/vexa-host.XXXXXX)
  # apt reads a file: repository as its unprivileged user.
  chmod 0755 "$work"
  trap 'rm -rf "$work"' EXIT
  before=$(host_sandbox_fingerprint)
  HOST_SANDBOX_OUTER_NS=$(readlink /proc/self/ns/mnt) WORK=$work \
    BUILD_DIR=${VEXA_BIN_DIR:?}/.. unshare -m --propagation private bash "$0" --inside || rc=$?
  after=$(host_sandbox_fingerprint)
  if [ "$before" != "$after" ]; then
    echo "FAIL: the machine's own installation changed:"
    diff <(echo "$before") <(echo "$after")
    rc=1
  else
    echo "ok: the machine's own installation is unchanged"
  fi
  exit "$rc"
}

host_sandbox_inside() {
  if [ -z "${HOST_SANDBOX_OUTER_NS:-}" ] || [ "$(readlink /proc/self/ns/mnt)" = "$HOST_SANDBOX_OUTER_NS" ]; then
    echo "FAIL: not in a private mount namespace"; exit 1
  fi
  local dir tag
  for dir in /usr /etc /var /opt; do
    tag=${dir//\//_}
    mkdir -p "$WORK/up$tag" "$WORK/ovl$tag"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$WORK/up$tag,workdir=$WORK/ovl$tag" "$dir" ||
      { echo "FAIL: overlay over $dir"; exit 1; }
  done
  # A proof that the overlays stand, checked before anything is installed.
  local token
  token=$(date +%s%N)-$$
  for dir in /usr /etc /var; do
    echo "$token" > "$dir/.vexa-host-sandbox" || { echo "FAIL: $dir not writable"; exit 1; }
    [ -e "$WORK/up${dir//\//_}/.vexa-host-sandbox" ] || { echo "FAIL: $dir is not the overlay"; exit 1; }
  done
  # No log line may reach the machine's system log.
  if [ -e /dev/log ] || [ -L /dev/log ]; then
    mount --bind /dev/null /dev/log || { echo "FAIL: bind /dev/log"; exit 1; }
  fi
  export DEBIAN_FRONTEND=noninteractive
}

host_sandbox_packages() {  # OUT VERSION...
  local out=$1 version
  shift
  mkdir -p "$out"
  for version in "$@"; do
    if ! (cd "$BUILD_DIR" && cpack --config CPackConfig.cmake -B "$out/cpack-$version" \
            -D CPACK_VEXA_PACKAGE_VERSION="$version") > "$out/cpack-$version.log" 2>&1; then
      echo "FAIL: cpack at $version:"; tail -20 "$out/cpack-$version.log"; exit 1
    fi
    mv "$out/cpack-$version/${HOST_SANDBOX_PACKAGE}_${version}_"*.deb "$out/" ||
      { echo "FAIL: no package file at $version"; ls "$out/cpack-$version"; exit 1; }
    rm -rf "$out/cpack-$version"
  done
}
