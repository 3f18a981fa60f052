# Shared by the maintenance end-to-end scripts: a private mount namespace in
# which temporary directories stand in for the fixed system paths, a fake
# error-reporting service on 127.0.0.1, and small checks.
#
# The scripts run themselves twice: outside (set-up, fake service) and, with
# --inside, in the namespace. Nothing runs a tool before the inside has proved
# that /var, /usr/share and /etc/os-release are the temporary ones.

. "$(dirname "${BASH_SOURCE[0]}")/../support/e2e_lib.sh"

# Outside: skip (77) when a private mount namespace cannot be had here.
e2e_require_namespace() {
  if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for a private mount namespace"; exit 77; fi
  if ! unshare -m --propagation private true 2>/dev/null; then echo "SKIP: unshare -m not permitted"; exit 77; fi
}

# Outside: starts the fake service; sets SENTRY_PID and SENTRY_PORT.
e2e_start_sentry() {  # FAKE_BINARY WORK
  : > "$2/events"
  "$1" "$2/port" "$2/events" &
  SENTRY_PID=$!
  for _ in $(seq 100); do [ -s "$2/port" ] && break; sleep 0.05; done
  SENTRY_PORT=$(cat "$2/port" 2>/dev/null)
  if [ -z "$SENTRY_PORT" ]; then echo "FAIL: fake error-reporting service did not start"; kill "$SENTRY_PID"; exit 1; fi
}

# Inside: builds the stand-in trees under ROOT and binds them over the fixed
# paths. Any doubt ends the script before a tool runs.
e2e_bind_fixed_paths() {  # ROOT
  local root=$1 token
  if [ "$(readlink /proc/self/ns/mnt)" = "${E2E_OUTER_NS:-}" ] || [ -z "${E2E_OUTER_NS:-}" ]; then
    echo "FAIL: not in a private mount namespace"; exit 1
  fi
  token=$(date +%s%N)-$$
  mkdir -p "$root/var/run" "$root/var/ossec/logs/alerts" "$root/var/zentrix/files/tavrin" \
           "$root/var/lib/dpkg/info" "$root/share/vexa-php-opts"
  echo "$token" > "$root/var/.vexa-e2e-marker"
  echo "$token" > "$root/share/.vexa-e2e-marker"
  printf 'ID=debian\nVERSION_ID="12"\n' > "$root/os-release"
  mount --bind "$root/var" /var || { echo "FAIL: bind /var"; exit 1; }
  mount --bind "$root/share" /usr/share || { echo "FAIL: bind /usr/share"; exit 1; }
  mount --bind "$root/os-release" /etc/os-release || { echo "FAIL: bind /etc/os-release"; exit 1; }
  # No log line may reach the real system log: a socket there is covered too.
  if [ -e /dev/log ] || [ -L /dev/log ]; then
    mount --bind /dev/null /dev/log || { echo "FAIL: bind /dev/log"; exit 1; }
  fi
  E2E_TOKEN=$token
  e2e_assert_bound
}

# Inside: the fixed paths are still the stand-ins (called before every tool run).
e2e_assert_bound() {
  if [ "$(cat /var/.vexa-e2e-marker 2>/dev/null)" != "$E2E_TOKEN" ] ||
     [ "$(cat /usr/share/.vexa-e2e-marker 2>/dev/null)" != "$E2E_TOKEN" ] ||
     ! cmp -s /etc/os-release "$E2E_ROOT/os-release"; then
    echo "FAIL: fixed paths are not bound to the temporary trees; stopping before any tool runs"
    exit 1
  fi
}
