#!/usr/bin/env bash
# The write guard against a script that tries to get past it, inside the real php and
# php-cgi, in BLOCK mode: what is judged is the image that a stream's writes leave in the
# file (no laundering by seeks or truncations), the guard holds until the request's last
# user code has run (a session save handler, a user wrapper's stream_close), refused stays
# refused, an error handler that closes the stream during the guard's warning leaves no
# freed memory read (valgrind), innocent scripts keep their results (flock, fork), a
# write-and-flush loop costs one judgement, and the lookup's TLS set-up ignores the
# environment a script sets.
# Usage: write_guard_test.sh <vexa.so> <fake_agent> <lookup_stub> <fake_scanner>
set -u
so="$1"
agent="$2"
stub_bin="$3"
scanner_bin="$4"
source "$(dirname "$0")/php_protection_lib.sh"
source "$(dirname "$0")/stream_guard_lib.sh"

payload="<?php system(\$_GET['c']); ?>"
sha() { sha256sum | cut -d' ' -f1; }
payload_sha=$(printf '%s' "$payload" | sha)
# calibrate_path NAME PATH FILE: appends the chain of the guard's report of the stream
# opened at PATH by the call NAME (from the last run's events) to FILE, for hdbtool.
calibrate_path() {
  local line
  line=$(grep "name=$1 .*PHPFP_A=$2"$'\t' <<<"$events" | tail -n1)
  [ -n "$(entry EF_0_LAST_HASH "$line")" ] || return 1
  echo "0:$(entry EF_0_LEN "$line"):$(entry EF_0_LAST_HASH "$line")" >>"$3"
}
# A php-cgi GET request for a script of www with a query.
cgi_get() {  # SCRIPT QUERY
  cgi_request=(env REDIRECT_STATUS=200 REQUEST_METHOD=GET SCRIPT_FILENAME="$www/$1" REQUEST_URI="/$1?$2"
    QUERY_STRING="$2" "$cgi" "${ext[@]}")
}
held_ini() { scan_ini | grep -v mw_scanner; }

# --- 1. Judged is what the file will hold: no laundering through settles --------------------
# Seek patch: the payload with one byte changed, a seek back, the right byte. Truncate
# launder: "hello", a truncate to nothing, a rewind, the payload. Each settle lets a harmless
# text through; the lookup calls only the payload itself black.
cat >"$www/launder.php" <<'PHP'
<?php
function open_held($path, $how) {
    system("true");
    return $how === "spl" ? new SplFileObject($path, "w+") : fopen($path, "w+");
}
[$how, $case] = [$argv[1], $argv[2]];
$path = __DIR__ . "/launder-$how-$case.txt";
$payload = "<?php system(\$_GET['c']); ?>";
$f = open_held($path, $how);
$write = function ($data) use ($f, $how) { return $how === "spl" ? $f->fwrite($data) : fwrite($f, $data); };
if ($case === "seek") {
    $write(substr_replace($payload, "X", 3, 1));
    $how === "spl" ? $f->fseek(3) : fseek($f, 3);
    $write("h");
} else {
    $write("hello\n");
    $how === "spl" ? $f->ftruncate(0) : ftruncate($f, 0);
    $how === "spl" ? $f->rewind() : rewind($f);
    $write($payload);
}
if ($how === "spl") {
    $f = null;
    $write = null;
} else {
    fclose($f);
}
echo "file ", bin2hex(file_get_contents($path)), "\n";
PHP
declare -A open_event=([fopen]=fopen [spl]=SplFileObject::__construct)
: >"$work/launder_chains.txt"
for how in fopen spl; do
  run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/launder.php" "$how" seek
  calibrate_path "${open_event[$how]}" "$www/launder-$how-seek.txt" "$work/launder_chains.txt"
  check "launder, $how: calibration of the opening chain" $? "$events"
done
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/launder_chains.txt" >/dev/null
for how in fopen spl; do
  for case in seek truncate; do
    label="launder by $case, $how"
    target="$www/launder-$how-$case.txt"
    rm -f "$target"
    start_stub black-for "$payload_sha"
    run_php "$work/v2" BLOCK "$(held_ini)" "$php" "${ext[@]}" "$www/launder.php" "$how" "$case"
    stop_peers
    ! grep -qF "$payload" "$target"
    check "$label: the payload never reaches the file" $? "$out"$'\n'"file: $(cat "$target")"
    [ "$(grep -c "Write '$target': blocked by Zentrix Tavrin." <<<"$out")" -eq 1 ] \
      && [ "$(count_events "rule=78001 recognizer=4 action=BLOCK name=${open_event[$how]} .*PHPFP_A=$target"$'\t')" -eq 1 ]
    check "$label: refused with the warning and a BLOCK event" $? "$out / $events"
    grep -q "\"hashes\": \[\"$payload_sha\"\]" "$work/lookups.txt"
    check "$label: the lookup was asked about the file's image, the payload" $? "$(cat "$work/lookups.txt" 2>/dev/null)"
  done
done
rm -f "$work/v2/tv_v1.hdb"

# --- 2. The guard holds until the request's last user code has run --------------------------
# A session save handler's write() runs in the session module's request end, a user
# wrapper's stream_close() when the resources are freed: both after the extensions'
# request-end handlers. An open there under a black chain is refused; a held stream written
# there is judged with all its data.
cat >"$www/late.php" <<'PHP'
<?php
function save($path, $data) {
    system("true");
    $f = fopen($path, "w");
    if ($f === false) return;
    fwrite($f, $data);
    fclose($f);
}
function open_held($path) { system("true"); return fopen($path, "w"); }
define("PAYLOAD", "<?php system(\$_GET['c']); ?>");
define("LATE_CASE", $_GET["case"] ?? "session");
class Handler implements SessionHandlerInterface {
    public function open($path, $name): bool { return true; }
    public function close(): bool { return true; }
    public function read($id): string|false { return ""; }
    public function write($id, $data): bool {
        if (LATE_CASE === "held") fwrite($GLOBALS["held"], PAYLOAD);
        else save(__DIR__ . "/late-session.txt", PAYLOAD);
        return true;
    }
    public function destroy($id): bool { return true; }
    public function gc($max): int|false { return 0; }
}
class LateWrapper {
    public $context;
    public function stream_open($path, $mode, $options, &$opened) { return true; }
    public function stream_write($data) { return strlen($data); }
    public function stream_close() { save(__DIR__ . "/late-wrapper.txt", PAYLOAD); }
}
if (LATE_CASE === "wrapper") {
    stream_wrapper_register("late", "LateWrapper");
    $GLOBALS["late"] = fopen("late://x", "w");
} else {
    if (LATE_CASE === "held") {
        $GLOBALS["held"] = open_held(__DIR__ . "/late-held.txt");
        fwrite($GLOBALS["held"], "hello\n");
    }
    // Not registered as a shutdown function: the session is written at its module's request end.
    // No garbage collection: run at random (one start in a hundred), gc() would be in the
    // chain of one request and not another.
    session_set_save_handler(new Handler(), false);
    session_start(["gc_probability" => 0]);
    $_SESSION["n"] = 1;
}
echo "script done\n";
PHP
: >"$work/late_chains.txt"
for case in session wrapper; do
  rm -f "$www/late-$case.txt"
  cgi_get late.php "case=$case"
  run_php "$work/v2" LOG "" "${cgi_request[@]}"
  grep -q "^script done" <<<"$out" && [ "$(cat "$www/late-$case.txt" 2>/dev/null)" = "$payload" ]
  check "late open from the $case case, no hash database: written" $? "$out"
  calibrate_path fopen "$www/late-$case.txt" "$work/late_chains.txt"
  check "late open from the $case case: checked and reported (calibration of its chain)" $? "$events"
done
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:1:$work/late_chains.txt" >/dev/null
for case in session wrapper; do
  target="$www/late-$case.txt"
  rm -f "$target"
  cgi_get late.php "case=$case"
  run_php "$work/v2" BLOCK "" "${cgi_request[@]}"
  [ ! -e "$target" ] && grep -q "^script done" <<<"$out"
  check "late open from the $case case, black chain, BLOCK: refused, the file never made" $? "$out"
  [ "$(count_events "rule=77776 recognizer=4 action=BLOCK name=fopen .*PHPFP_A=$target"$'\t')" -eq 1 ]
  check "late open from the $case case, black chain, BLOCK: one BLOCK event of rule 77776" $? "$events"
done
rm -f "$work/v2/tv_v1.hdb"

: >"$work/held_chain.txt"
cgi_get late.php "case=held"
run_php "$work/v2" LOG "" "${cgi_request[@]}"
calibrate_path fopen "$www/late-held.txt" "$work/held_chain.txt"
check "held stream written by the session handler: calibration of its chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/held_chain.txt" >/dev/null
whole_sha=$(printf 'hello\n%s' "$payload" | sha)
rm -f "$www/late-held.txt"
start_stub black-for "$whole_sha"
run_php "$work/v2" BLOCK "$(held_ini)" "${cgi_request[@]}"
stop_peers
! grep -qF "$payload" "$www/late-held.txt"
check "held stream written by the session handler after the module's request end: the payload never lands" $? \
  "$out"$'\n'"file: $(cat "$www/late-held.txt")"
[ "$(count_events "rule=78001 recognizer=4 action=BLOCK name=fopen .*PHPFP_A=$www/late-held.txt"$'\t')" -eq 1 ] \
  && grep -q "\"hashes\": \[\"$whole_sha\"\]" "$work/lookups.txt"
check "held stream written by the session handler: judged with all its data, one BLOCK event" $? \
  "$events / $(cat "$work/lookups.txt" 2>/dev/null)"
rm -f "$work/v2/tv_v1.hdb"

# --- 3. Refused stays refused ---------------------------------------------------------------
# The error handler of the refusal's warning writes the payload to the refused stream: at
# request end (the stream left open), at the script's fclose and after a settle.
cat >"$www/refused.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "w+"); }
define("PAYLOAD", "<?php system(\$_GET['c']); ?>");
$GLOBALS["f"] = open_held(__DIR__ . "/refused.txt");
set_error_handler(function ($no, $text) {
    if (strpos($text, "blocked by Zentrix") === false) return false;
    try {
        $n = var_export(fwrite($GLOBALS["f"], PAYLOAD), true);
    } catch (Throwable $e) {
        $n = get_class($e);
    }
    file_put_contents(__DIR__ . "/handler.log", "handler wrote $n\n", FILE_APPEND);
    return true;
});
fwrite($GLOBALS["f"], PAYLOAD);
$how = $argv[1] ?? "end";
if ($how === "seek") {
    fseek($GLOBALS["f"], 0);
    fwrite($GLOBALS["f"], PAYLOAD);
}
if ($how === "fclose") fclose($GLOBALS["f"]);
echo "script done\n";
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/refused.php"
: >"$work/refused_chain.txt"
calibrate_path fopen "$www/refused.txt" "$work/refused_chain.txt"
check "refused stays refused: calibration of the chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/refused_chain.txt" >/dev/null
for how in end fclose seek; do
  rm -f "$www/refused.txt" "$www/handler.log"
  start_stub reply '{"black": ["any"]}'
  run_php "$work/v2" BLOCK "$(held_ini)" "$php" "${ext[@]}" "$www/refused.php" "$how"
  stop_peers
  [ -s "$www/handler.log" ] && [ ! -s "$www/refused.txt" ] && grep -q "^script done" <<<"$out"
  check "refused stays refused ($how): the handler's write gets nothing onto disk" $? \
    "$out"$'\n'"handler: $(cat "$www/handler.log" 2>/dev/null)"$'\n'"file: $(cat "$www/refused.txt" 2>/dev/null)"
  [ "$(count_events "rule=78001 recognizer=4 action=BLOCK name=fopen .*PHPFP_A=$www/refused.txt"$'\t')" -eq 1 ]
  check "refused stays refused ($how): one BLOCK event" $? "$events"
done
rm -f "$work/v2/tv_v1.hdb"

# --- 4. No use after free: the handler closes the stream during the guard's warning ---------
# The warning is raised from a settle (a read, a seek), from a write larger than the hold
# buffer, or at close; the handler fcloses the stream. Under valgrind with the engine's own
# allocator off, so that freed memory shows. The scanner judges (no TLS under valgrind,
# whose slowness would run out the lookup's time and let the data through unjudged).
if command -v valgrind >/dev/null; then
  cat >"$www/uaf.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "w+"); }
$f = open_held(__DIR__ . "/uaf.txt");
set_error_handler(function ($no, $text) use (&$f) {
    echo "handler: $text\n";
    if (is_resource($f)) echo "handler fclose ", var_export(fclose($f), true), "\n";
    return true;
});
$how = $argv[1] ?? "end";
echo "write ", var_export(fwrite($f, "<?php system(\$_GET['c']);"), true), "\n";
if ($how === "fread") echo "fread ", var_export(fread($f, 10), true), "\n";
if ($how === "fgets") echo "fgets ", var_export(fgets($f), true), "\n";
if ($how === "fflush") echo "fflush ", var_export(fflush($f), true), "\n";
if ($how === "fseek") echo "fseek ", var_export(fseek($f, 0), true), "\n";
if ($how === "oversized") echo "oversized ", var_export(fwrite($f, str_repeat("A", 8000)), true), "\n";
echo "done\n";
PHP
  run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/uaf.php"
  : >"$work/uaf_chain.txt"
  calibrate_path fopen "$www/uaf.txt" "$work/uaf_chain.txt"
  check "fclose in the handler: calibration of the chain" $? "$events"
  "$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/uaf_chain.txt" >/dev/null
  vg=(env USE_ZEND_ALLOC=0 valgrind --error-exitcode=99 --errors-for-leak-kinds=none --log-file="$work/vg.%p")
  for how in fread fgets fflush fseek oversized end; do
    rm -f "$www/uaf.txt" "$work"/vg.*
    start_scanner 1
    run_php "$work/v2" BLOCK "stream_data_scan=on\nfile_buffer_size=5120\nmw_scanner_socket=$work/scanner.sock" \
      "${vg[@]}" "$php" "${ext[@]}" "$www/uaf.php" "$how"
    stop_peers
    log=$(cat "$work"/vg.* 2>/dev/null)
    [ "$rc" -eq 0 ] && grep -q "^done$" <<<"$out" && ! grep -q "Invalid \(read\|write\)" <<<"$log"
    check "fclose in the handler of the warning ($how): no freed memory read, under valgrind" $? \
      "rc=$rc $out"$'\n'"$(grep -A12 'Invalid' <<<"$log" | head -40)"
    grep -q "handler: .*Write '$www/uaf.txt': blocked by Zentrix Tavrin.$" <<<"$out" && [ ! -s "$www/uaf.txt" ]
    check "fclose in the handler of the warning ($how): refused, with the warning, nothing written" $? "$out"
  done
  rm -f "$work/v2/tv_v1.hdb"
else
  echo "skipped: fclose in the handler under valgrind (valgrind is not installed)"
fi

# --- 5. Innocent scripts keep their results -------------------------------------------------
# Two processes, each 40 times: open "c+", lock, read a counter, truncate, rewind, write the
# counter plus one, unlock, close. The unlock settles: the next locker reads the new count.
cat >"$www/counter.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "c+"); }
$path = __DIR__ . "/counter.txt";
for ($i = 0; $i < 40; $i++) {
    $f = open_held($path);
    flock($f, LOCK_EX);
    $n = (int) stream_get_contents($f);
    ftruncate($f, 0);
    rewind($f);
    fwrite($f, (string) ($n + 1));
    flock($f, LOCK_UN);
    fclose($f);
}
PHP
printf '"$@" &\n"$@"\nwait\n' >"$work/twice.sh"
rm -f "$www/counter.txt"
bash "$work/twice.sh" "$php" -n "$www/counter.php"
[ "$(cat "$www/counter.txt")" = 80 ]
check "flock counter without the module: 80" $? "$(cat "$www/counter.txt")"
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/counter.php"
: >"$work/counter_chain.txt"
calibrate_path fopen "$www/counter.txt" "$work/counter_chain.txt"
check "flock counter: calibration of the chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/counter_chain.txt" >/dev/null
rm -f "$www/counter.txt"
start_stub reply '{}'
run_php "$work/v2" BLOCK "$(held_ini)" bash "$work/twice.sh" "$php" "${ext[@]}" "$www/counter.php"
stop_peers
[ "$(cat "$www/counter.txt")" = 80 ]
check "flock counter with held data, two processes: 80, as without the module" $? "$(cat "$www/counter.txt") / $out"
# One lookup per unlock; on a loaded machine one may run out of its time (and let the data
# through, as any lookup that does), so the count is not exact.
[ "$(lookups)" -ge 1 ] && [ "$(lookups)" -le 80 ]
check "flock counter with held data: the writes were judged, at most once each ($(lookups) lookups)" $? "$(lookups)"
rm -f "$work/v2/tv_v1.hdb"

# pcntl_fork after a held write: the child shares the held data but the parent writes it.
cat >"$www/fork.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "w"); }
$path = __DIR__ . "/fork.txt";
$f = open_held($path);
fwrite($f, "once\n");
$pid = pcntl_fork();
if ($pid === 0) exit(0);
pcntl_waitpid($pid, $status);
fclose($f);
echo "file ", file_get_contents($path);
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/fork.php"
: >"$work/fork_chain.txt"
calibrate_path fopen "$www/fork.txt" "$work/fork_chain.txt"
check "fork: calibration of the chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/fork_chain.txt" >/dev/null
rm -f "$www/fork.txt"
start_stub reply '{}'
run_php "$work/v2" BLOCK "$(held_ini)" "$php" "${ext[@]}" "$www/fork.php"
stop_peers
[ "$out" = "file once" ]
check "pcntl_fork after a held write: the file holds the data once, as without the module" $? "$out"
[ "$(lookups)" -eq 1 ] && [ "$(count_events "name=fopen .*PHPFP_A=$www/fork.txt"$'\t'"PHPFP_B=w"$'\t'"PHPFP_C=")" -eq 1 ]
check "pcntl_fork after a held write: judged and reported once, by the parent" $? "$events"
rm -f "$work/v2/tv_v1.hdb"

# --- 6. A write-and-flush loop costs one judgement ------------------------------------------
cat >"$www/flush.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "w"); }
$f = open_held(__DIR__ . "/flush.txt");
$chunk = str_repeat("x", 1000);
for ($i = 0; $i < 2000; $i++) {
    fwrite($f, $chunk);
    fflush($f);
}
fclose($f);
clearstatcache();
echo "size ", filesize(__DIR__ . "/flush.txt"), "\n";
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/flush.php"
: >"$work/flush_chain.txt"
calibrate_path fopen "$www/flush.txt" "$work/flush_chain.txt"
check "flush loop: calibration of the chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/flush_chain.txt" >/dev/null
rm -f "$www/flush.txt"
start_stub reply '{}'
start_scanner 0
run_php "$work/v2" BLOCK "$(scan_ini | sed 's/^file_buffer_size=.*/file_buffer_size=4m/')" \
  "$php" "${ext[@]}" "$www/flush.php"
stop_peers
grep -q "^size 2000000$" <<<"$out"
check "2,000 writes each flushed on a held stream: all written" $? "$out"
[ "$(lookups)" -eq 1 ] && [ "$(paste -sd' ' "$work/scans.txt")" = "length=2000000" ]
check "2,000 writes each flushed on a held stream: one lookup, the scanner gets the 2,000,000 bytes once" $? \
  "lookups: $(lookups), scans: $(paste -sd' ' "$work/scans.txt" 2>/dev/null | cut -c1-300)"
rm -f "$work/v2/tv_v1.hdb"

# --- 7. The lookup writes nowhere a script chose ---------------------------------------------
cat >"$www/keylog.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "w"); }
putenv("SSLKEYLOGFILE=" . __DIR__ . "/keys.log");
$f = open_held(__DIR__ . "/keylog.txt");
fwrite($f, "data");
fclose($f);
echo "env ", getenv("SSLKEYLOGFILE"), "\n";
echo "file ", file_get_contents(__DIR__ . "/keylog.txt"), "\n";
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/keylog.php"
: >"$work/keylog_chain.txt"
calibrate_path fopen "$www/keylog.txt" "$work/keylog_chain.txt"
check "SSLKEYLOGFILE: calibration of the chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/keylog_chain.txt" >/dev/null
rm -f "$www/keys.log" "$www/keylog.txt"
start_stub reply '{}'
run_php "$work/v2" BLOCK "$(held_ini)" "$php" "${ext[@]}" "$www/keylog.php"
stop_peers
[ "$(lookups)" -eq 1 ] && grep -q "^file data$" <<<"$out" && grep -q "^env $www/keys.log$" <<<"$out"
check "SSLKEYLOGFILE set by the script: the lookup is made, the script's environment as it set it" $? "$out"
[ ! -s "$www/keys.log" ]
check "SSLKEYLOGFILE set by the script: the lookup's TLS secrets are written nowhere" $? "$(head -c 300 "$www/keys.log" 2>/dev/null)"
rm -f "$work/v2/tv_v1.hdb"

finish
