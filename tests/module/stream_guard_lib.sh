# Shared by the write guard's end-to-end tests (sourced after php_protection_lib.sh, with
# so, stub_bin and scanner_bin set): the rule sets, the test authority that php trusts in its
# namespace, the HTTPS lookup stub and the Unix-socket scanner, and the calibration of call
# chains from the events of a LOG run. Sets ext (php's module options), www (the scripts'
# directory) and ns_extra.
stub_fd=""
scanner_fd=""
stop_peers() {
  [ -n "$scanner_fd" ] && exec {scanner_fd}>&- && wait "$scanner_pid"
  [ -n "$stub_fd" ] && exec {stub_fd}>&- && wait "$stub_pid"
  stub_fd="" scanner_fd=""
}
trap 'stop_peers; rm -rf "$work"' EXIT
make_rule_sets
ext=(-n -d extension="$so")
product_extra='  blamer: on\n'
www="$work/www"
mkdir -p "$www" "$work/ca"

# The lookup stub's certificate authority stands in for the system's store inside the
# namespace that php runs in.
"$stub_bin" certs "$work/ca" || exit 1
{ read -r cainfo; read -r capath; } < <("$stub_bin" cainfo)
ca_mounts="mount -t tmpfs tmpfs \"$(dirname "$cainfo")\" && cp \"$work/ca/ca.pem\" \"$cainfo\""
[ -n "$capath" ] && [ "$capath" != "$(dirname "$cainfo")" ] && ca_mounts+=" && mount -t tmpfs tmpfs \"$capath\" && cp \"$work/ca/ca.pem\" \"$capath/\""
ns_extra="$ca_mounts"

# start_stub reply|silent ANSWER: the lookup stub, until stop_peers; sets port.
start_stub() {
  rm -f "$work/lookups.txt" "$work/port"
  mkfifo "$work/stub.in.$$.$RANDOM" 2>/dev/null
  local fifo
  fifo=$(ls "$work"/stub.in.* | tail -n1)
  "$stub_bin" "$work/ca" "$1" "$2" "$work/lookups.txt" <"$fifo" >"$work/port" &
  stub_pid=$!
  exec {stub_fd}>"$fifo"
  rm -f "$fifo"
  local i
  for i in $(seq 1 200); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
}
# start_scanner 0|1|none|php: the scanner stand-in, until stop_peers.
start_scanner() {
  rm -f "$work/scans.txt" "$work/scanner.ready"
  local fifo="$work/scanner.in"
  mkfifo "$fifo"
  # Without the stub's end of its stdin, or the stub would outlive stop_peers.
  if [ -n "$stub_fd" ]; then
    "$scanner_bin" "$work/scanner.sock" "$1" "$work/scans.txt" "$work/scanner.ready" <"$fifo" {stub_fd}>&- &
  else
    "$scanner_bin" "$work/scanner.sock" "$1" "$work/scans.txt" "$work/scanner.ready" <"$fifo" &
  fi
  scanner_pid=$!
  exec {scanner_fd}>"$fifo"
  rm -f "$fifo"
  local i
  for i in $(seq 1 200); do [ -e "$work/scanner.ready" ] && break; sleep 0.05; done
}
# The value of an environment entry of an event line.
entry() { tr '\t' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
# Chain hash file for hdbtool (default chains.txt) from the last event of the given name.
calibrate() {
  local line
  line=$(grep "name=$1 " <<<"$events" | tail -n1)
  echo "0:$(entry EF_0_LEN "$line"):$(entry EF_0_LAST_HASH "$line")" >"${2:-$work/chains.txt}"
  [ -n "$(entry EF_0_LAST_HASH "$line")" ]
}
# calibrate_report NAME PATTERN FILE: the same from the guard's report (the event line
# matching PATTERN), where the call itself is reported too.
calibrate_report() {
  events=$(grep -- "$2" <<<"$events")
  calibrate "$1" "$3"
}

# The module.ini lines of a held stream judged by the stub and the scanner.
scan_ini() { printf 'stream_data_scan=on\nfile_buffer_size=5120\nhash_lookup_host=127.0.0.1:%s\nmw_scanner_socket=%s' "$port" "$work/scanner.sock"; }
# Lookup requests the stub saw.
lookups() { grep -c '"hashes"' "$work/lookups.txt" 2>/dev/null; }
# Every event's chain hash of the given name, for hdbtool.
calibrate_all() {
  local line
  : >"$2"
  while IFS= read -r line; do
    echo "0:$(entry EF_0_LEN "$line"):$(entry EF_0_LAST_HASH "$line")" >>"$2"
  done < <(grep "name=$1 " <<<"$events")
  [ -s "$2" ]
}
