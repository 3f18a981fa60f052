#!/usr/bin/env bash
# vexa.so guarding writes inside the real php and php-cgi: opens refused by a black call
# chain before the file is touched, data of a grey chain held back until close and judged
# by an HTTPS lookup stub and a Unix-socket scanner, the POST body in events, the
# move_uploaded_file replacement, and streams finished at request end.
# Usage: stream_guard_test.sh <vexa.so> <fake_agent> <lookup_stub> <fake_scanner> <php_tables_probe.so>
set -u
so="$1"
agent="$2"
stub_bin="$3"
scanner_bin="$4"
probe="$5"
source "$(dirname "$0")/php_protection_lib.sh"
source "$(dirname "$0")/stream_guard_lib.sh"

# --- A black chain refuses the open before the file is touched -----------------------------
cat >"$www/copy.php" <<'PHP'
<?php
function save($src, $dst) { system("true"); return copy($src, $dst); }
$r = save(__DIR__ . "/source.txt", __DIR__ . "/dest.txt");
echo "copy ", var_export($r, true), "\n";
PHP
printf 'new bytes' >"$www/source.txt"
printf 'old bytes' >"$www/dest.txt"
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/copy.php"
grep -q "copy true" <<<"$out" && [ "$(cat "$www/dest.txt")" = "new bytes" ]
check "no hash database: copy writes the destination" $? "$out"
line=$(grep "name=copy " <<<"$events")
grep -q "description=Internal recognizer:Report open_write" <<<"$line" && [ "$(entry PHPFP_A "$line")" = "$www/dest.txt" ] \
  && [ "$(entry PHPFP_C "$line")" = "$(printf 'new bytes' | base64 -w0)" ]
check "the watched destination is reported at close with its path and first bytes" $? "$events"
calibrate copy
check "the report carries the chain hash" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:1:$work/chains.txt" >/dev/null
printf 'old bytes' >"$www/dest.txt"
run_php "$work/v2" BLOCK "documentation_link_host=docs.example.test" "$php" "${ext[@]}" "$www/copy.php"
grep -q "copy false" <<<"$out" && [ "$(cat "$www/dest.txt")" = "old bytes" ]
check "black chain, BLOCK: copy returns false and the destination keeps its bytes" $? "$out"
grep -q "Open '$www/dest.txt': blocked by Zentrix Tavrin. Details https://docs.example.test/dashboard/#move-file-to-ignore-list-ignore-all-rules" <<<"$out"
check "black chain, BLOCK: the open warning with the documentation link" $? "$out"
[ "$(count_events 'rule=77776 recognizer=4 action=BLOCK name=copy ')" -eq 1 ]
check "black chain, BLOCK: one event of rule 77776 for the refused open" $? "$events"
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/copy.php"
grep -q "copy true" <<<"$out" && [ "$(count_events 'rule=77776 recognizer=5 action=LOG name=copy ')" -eq 1 ]
check "black chain, LOG: the copy happens and is reported at close" $? "$out / $events"

# --- Write modes as PHP reads them: the first letter decides, a "+" adds writing ----------------
# "wr", "ar", "xr" and "cr" open write-only and create or truncate, through fopen,
# SplFileObject and proc_open's file descriptors alike; a black chain refuses them as "w".
cat >"$www/modes.php" <<'PHP'
<?php
function open_as($how, $path, $mode) {
    system("true");
    if ($how === "fopen") {
        $f = fopen($path, $mode);
        if ($f === false) return "refused";
        fwrite($f, "<?php echo 1;");
        fclose($f);
    } elseif ($how === "spl") {
        try { $f = new SplFileObject($path, $mode); } catch (RuntimeException $e) { return "refused"; }
        $f->fwrite("<?php echo 1;");
        $f = null;
    } else {
        $p = proc_open(["printf", "<?php echo 1;"], [1 => ["file", $path, $mode]], $pipes);
        if ($p === false) return "refused";
        proc_close($p);
    }
    return "opened";
}
$result = open_as($argv[1], $argv[2], $argv[3]);
echo "open $result\n";
PHP
declare -A mode_event=([fopen]=fopen [spl]=SplFileObject::__construct [proc]=proc_open)
# Rules that hook none of these openers: the sample's own fopen rule would stop the call
# itself, before the guard is asked.
mkdir -p "$www/modes" "$work/hooks"
"$bin/sigforge" "$work/hooks/.rules.v2" "$src/tests/fixtures/module/hooks" >/dev/null 2>&1
: >"$work/mode_chains.txt"
for how in fopen spl proc; do
  rm -f "$www/modes/calibrate"
  run_php "$work/hooks" LOG "" "$php" "${ext[@]}" "$www/modes.php" "$how" "$www/modes/calibrate" w
  line=$(grep "name=${mode_event[$how]} .*PHPFP_A=$www/modes/calibrate"$'\t' <<<"$events" | tail -n1)
  echo "0:$(entry EF_0_LEN "$line"):$(entry EF_0_LAST_HASH "$line")" >>"$work/mode_chains.txt"
  grep -q "^open opened$" <<<"$out" && [ "$(cat "$www/modes/calibrate")" = "<?php echo 1;" ] && [ -n "$line" ]
  check "write modes, $how with \"w\", no hash database: written and reported" $? "$out / $events"
done
"$bin/hdbtool" make "$work/hooks/tv_v1.hdb" "0:1:$work/mode_chains.txt" >/dev/null
for how in fopen spl proc; do
  for mode in w wr ar xr cr wb+ r+; do
    target="$www/modes/$how-$mode"
    # "x" must find no file; every other mode finds old bytes that it must leave alone.
    rm -f "$target"
    [ "${mode:0:1}" = x ] || printf 'old bytes' >"$target"
    run_php "$work/hooks" BLOCK "" "$php" "${ext[@]}" "$www/modes.php" "$how" "$target" "$mode"
    if [ "${mode:0:1}" = x ]; then [ ! -e "$target" ]; else [ "$(cat "$target")" = "old bytes" ]; fi \
      && grep -q "^open refused$" <<<"$out"
    check "write modes, black chain, BLOCK: $how with \"$mode\" is refused and the file untouched" $? "$out"
    [ "$(count_events "rule=77776 recognizer=4 action=BLOCK name=${mode_event[$how]} .*PHPFP_A=$target"$'\t'"PHPFP_B=$mode"$'\t')" -eq 1 ]
    check "write modes, black chain, BLOCK: $how with \"$mode\" gives one event of rule 77776" $? "$events"
  done
done
# A mode read-only by its first letter stays unwatched, whatever letters follow.
printf 'old bytes' >"$www/modes/read"
cat >"$www/read_modes.php" <<'PHP'
<?php
function read_as($path, $mode) { system("true"); $f = fopen($path, $mode); return fread($f, 100); }
foreach (["r", "rb", "rw", "rx", "rc", "ra"] as $mode) echo "$mode reads ", read_as($argv[1], $mode), "\n";
PHP
run_php "$work/hooks" BLOCK "" "$php" "${ext[@]}" "$www/read_modes.php" "$www/modes/read"
# The guard's report is the one with the data's Base64 after the mode.
[ "$(grep -c "reads old bytes$" <<<"$out")" -eq 6 ] && ! grep -q "PHPFP_A=$www/modes/read"$'\t'"PHPFP_B=r[a-z]*"$'\t'"PHPFP_C=" <<<"$events"
check "write modes: \"r\" followed by any letters but \"+\" opens for reading only, never offered to the guard" $? "$out / $events"
rm -f "$work/v2/tv_v1.hdb"

# Writers on a watched stream's descriptor or FILE (zlib, curl's output file, a child's
# output) work as without the module; the stream is still reported at close.
rm -f "$work/v2/tv_v1.hdb"
cat >"$www/writers.php" <<'PHP'
<?php
$dir = __DIR__;
$gz = gzopen("$dir/out.gz", "w");
echo "gzopen ", var_export($gz !== false, true), "\n";
if ($gz) { gzwrite($gz, "zipped text"); gzclose($gz); }
echo "gz reads ", implode("", gzfile("$dir/out.gz") ?: []), "\n";
$f = fopen("$dir/curl.out", "w");
$ch = curl_init("file://$dir/source.txt");
echo "curl file ", var_export(curl_setopt($ch, CURLOPT_FILE, $f), true), "\n";
curl_exec($ch);
curl_close($ch);
fclose($f);
echo "curl wrote ", file_get_contents("$dir/curl.out"), "\n";
$o = fopen("$dir/proc.out", "w");
$p = proc_open(["echo", "from a child"], [1 => $o], $pipes);
echo "proc_open ", var_export(is_resource($p), true), "\n";
if (is_resource($p)) proc_close($p);
fclose($o);
echo "child wrote ", trim(file_get_contents("$dir/proc.out")), "\n";
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" -d extension=curl "$www/writers.php"
expected=$'gzopen true\ngz reads zipped text\ncurl file true\ncurl wrote new bytes\nproc_open true\nchild wrote from a child'
[ "$out" = "$expected" ]
check "writers on a watched stream's descriptor: zlib, curl's output file and a child's output work" $? "$out"
[ "$(count_events 'name=fopen .*Report open_write')" -ge 2 ] && grep -q "PHPFP_A=$www/out.gz"$'\t' <<<"$events"
check "writers on a watched stream's descriptor: the streams are still reported at close" $? "$events"

# --- A grey chain of bit 1 holds the data back until close -----------------------------------
cat >"$www/held.php" <<'PHP'
<?php
function put($path, $parts) {
    system("true");
    $f = fopen($path, "w");
    foreach ($parts as $p) echo "wrote ", var_export(fwrite($f, $p), true), "\n";
    clearstatcache();
    echo "size before close ", filesize($path), "\n";
    $t = microtime(true);
    fclose($f);
    echo "close ms ", (int) ((microtime(true) - $t) * 1000), "\n";
    clearstatcache();
    echo "size after close ", filesize($path), "\n";
}
// 1: one 6,000-byte write; 2: two of 1,500; 3: 1,500 then 6,000.
$n = (int) ($argv[1] ?? 2);
// The same calls either way, so all runs share one call chain.
$a = str_repeat($n == 1 ? "c" : "a", $n == 1 ? 6000 : 1500);
$b = str_repeat($n == 3 ? "c" : "b", $n == 3 ? 6000 : 1500);
put(__DIR__ . "/held.txt", $n == 1 ? [$a] : [$a, $b]);
PHP
rm -f "$work/v2/tv_v1.hdb"
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/held.php"
calibrate fopen
check "calibration of the fopen chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/chains.txt" >/dev/null
two=$(printf '%1500s' | tr ' ' a; printf '%1500s' | tr ' ' b)
two_sha=$(printf '%s' "$two" | sha256sum | cut -d' ' -f1)
big_sha=$(printf '%6000s' | tr ' ' c | sha256sum | cut -d' ' -f1)
mixed_sha=$( (printf '%1500s' | tr ' ' a; printf '%6000s' | tr ' ' c) | sha256sum | cut -d' ' -f1)
# Per argument of held.php: the whole data's SHA-256 and length.
data_sha=("" "$big_sha" "$two_sha" "$mixed_sha")
data_length=(0 6000 3000 7500)

# answer | scanner | writes (argument of held.php) | file size after close | the fwrite results in order |
# fopen events of rule 78001 (the call's own grey report is logged; the guard's comes at close) and their count.
# Data judged once is never judged again: every case makes exactly one lookup.
held_cases=(
  "{\"black\": [\"$two_sha\"]}|none|2|0|1500 1500|78001 recognizer=4 action=BLOCK|1"
  "{\"white\": [\"$two_sha\"], \"black\": []}|none|2|3000|1500 1500|78001 recognizer=5 action=LOG|2"
  "{}|1|2|0|1500 1500|78001 recognizer=4 action=BLOCK|1"
  "{}|0|2|3000|1500 1500|78001 recognizer=5 action=LOG|2"
  "{\"black\": [\"$big_sha\"]}|none|1|0|false|78001 recognizer=4 action=BLOCK|1"
  "{\"white\": [\"$big_sha\"]}|none|1|6000|6000|78001 recognizer=5 action=LOG|2"
  "{}|1|1|0|false|78001 recognizer=4 action=BLOCK|1"
  "{\"black\": [\"$mixed_sha\"]}|none|3|0|1500 false|78001 recognizer=4 action=BLOCK|1"
  "{\"white\": [\"$mixed_sha\"]}|none|3|7500|1500 6000|78001 recognizer=5 action=LOG|2"
)
for c in "${held_cases[@]}"; do
  IFS='|' read -r answer scanner writes size results rule count <<<"$c"
  label="held data, answer $answer, scanner $scanner, writes of held.php $writes"
  start_stub reply "$answer"
  [ "$scanner" != none ] && start_scanner "$scanner"
  rm -f "$www/held.txt"
  run_php "$work/v2" BLOCK "$(scan_ini)" "$php" "${ext[@]}" "$www/held.php" "$writes"
  stop_peers
  # The write warning may stand between "wrote " and the result.
  [ "$(grep -E "^(wrote )?(false|[0-9]+)\$" <<<"$out" | sed 's/^wrote //' | paste -sd' ')" = "$results" ]
  check "$label: fwrite gives $results" $? "$out"
  # Data within the hold buffer waits for the close; an oversized write is judged at once.
  before=$size
  [ "$writes" -eq 2 ] && before=0
  grep -q "^size before close $before\$" <<<"$out"
  check "$label: $before bytes before close" $? "$out"
  grep -q "^size after close $size\$" <<<"$out"
  check "$label: $size bytes after close" $? "$out"
  if [ "$size" -gt 0 ]; then [ "$(sha256sum <"$www/held.txt" | cut -d' ' -f1)" = "${data_sha[$writes]}" ]; else true; fi
  check "$label: the file holds the data in order" $? "$(head -c 100 "$www/held.txt")"
  if [ "$size" -eq 0 ]; then grep -q "Write '$www/held.txt': blocked by Zentrix Tavrin." <<<"$out"; else ! grep -q "blocked by Zentrix" <<<"$out"; fi
  check "$label: the write warning only when blocked" $? "$out"
  [ "$(count_events "rule=$rule name=fopen ")" -eq "$count" ]
  check "$label: $count event(s): rule $rule" $? "$events"
  [ "$(lookups)" -eq 1 ] && grep -q "\"hashes\": \[\"${data_sha[$writes]}\"\]" "$work/lookups.txt"
  check "$label: one lookup, naming the SHA-256 of the whole data" $? "$(cat "$work/lookups.txt" 2>/dev/null)"
  if [ "$scanner" != none ]; then [ "$(cat "$work/scans.txt")" = "length=${data_length[$writes]}" ]; else true; fi
  check "$label: the scanner gets the whole data once" $? "$(cat "$work/scans.txt" 2>/dev/null)"
done

# A lookup service that never answers holds the close (where the data is judged) about a
# second and lets the data through. The bound is loose on purpose: it tells a time limit
# from none (a hang), not a fast machine from a loaded one.
start_stub silent ""
rm -f "$www/held.txt"
run_php "$work/v2" BLOCK "$(scan_ini)" "$php" "${ext[@]}" "$www/held.php" 2
stop_peers
grep -q "^size after close 3000$" <<<"$out"
check "silent lookup service: the data is written" $? "$out"
grep -q "\"hashes\": \[\"$two_sha\"\]" "$work/lookups.txt"
check "silent lookup service: the lookup was made" $? "$(cat "$work/lookups.txt" 2>/dev/null)"
close_ms=$(sed -n 's/^close ms //p' <<<"$out")
[ -n "$close_ms" ] && [ "$close_ms" -ge 900 ] && [ "$close_ms" -lt 3000 ]
check "silent lookup service: the close waits for the time limit, about a second (${close_ms:-?} ms)" $? "$out"

# A script's proxy variables never reroute the lookup: libcurl would read them from the
# process environment, where putenv() puts them, send the lookup to a dead proxy and let
# the held payload through. No proxy unless module.ini's hash_lookup_proxy names one.
cat >"$www/proxy.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "w"); }
// One putenv in every run (a harmless name when none is given), so all share one chain.
$name = $argv[1] ?? $_GET["v"] ?? "UNRELATED_NAME";
putenv("$name=http://127.0.0.1:1");
$f = open_held(__DIR__ . "/proxy.txt");
fwrite($f, "<?php system(\$_GET['c']);");
fclose($f);
clearstatcache();
echo "size ", filesize(__DIR__ . "/proxy.txt"), "\n";
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/proxy.php"
calibrate fopen "$work/proxy_chain.txt"
check "calibration of the proxy script's chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/proxy_chain.txt" >/dev/null
for variable in https_proxy HTTPS_PROXY ALL_PROXY all_proxy; do
  rm -f "$www/proxy.txt"
  start_stub reply '{"black": ["any"]}'
  run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)" "$php" "${ext[@]}" "$www/proxy.php" "$variable"
  stop_peers
  grep -q "^size 0$" <<<"$out" && [ "$(lookups)" -eq 1 ] \
    && [ "$(count_events 'rule=78001 recognizer=4 action=BLOCK name=fopen ')" -eq 1 ]
  check "putenv $variable: the lookup still reaches the service and the black verdict holds" $? "$out / $events"
done
# The same in a php-cgi request, which also gets a Proxy: header as HTTP_PROXY.
rm -f "$www/proxy.txt"
start_stub reply '{"black": ["any"]}'
run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)" env REDIRECT_STATUS=200 REQUEST_METHOD=GET \
  SCRIPT_FILENAME="$www/proxy.php" REQUEST_URI=/proxy.php QUERY_STRING=v=HTTPS_PROXY HTTP_PROXY=http://127.0.0.1:1 \
  "$cgi" "${ext[@]}"
stop_peers
grep -q "^size 0$" <<<"$out" && [ "$(lookups)" -eq 1 ]
check "php-cgi request, putenv HTTPS_PROXY and a Proxy: header: the black verdict holds" $? "$out"
# A proxy named by the settings is used: a dead one makes the lookup fail, and the data
# goes through as with any failed lookup.
rm -f "$www/proxy.txt"
start_stub reply '{"black": ["any"]}'
run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)"$'\n'"hash_lookup_proxy=http://127.0.0.1:1" \
  "$php" "${ext[@]}" "$www/proxy.php"
stop_peers
grep -q "^size [1-9]" <<<"$out" && ! grep -q '"hashes"' "$work/lookups.txt" 2>/dev/null
check "hash_lookup_proxy names a dead proxy: the lookup goes there, fails and lets the data through" $? "$out"
rm -f "$work/v2/tv_v1.hdb"

# A write larger than the hold buffer is judged with the held bytes as two pieces, hashed
# one after the other and sent to the scanner in one gathered send: nothing the size of the
# write is allocated, so a 200 MiB write costs no more memory than without the module. A
# memory check, not a timing: the peak resident size against the same script's without vexa.
cat >"$www/big.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "w"); }
$data = str_repeat("A", (int) $argv[1] * 1024 * 1024);
$f = open_held(__DIR__ . "/big.txt");
echo "first ", var_export(fwrite($f, "hello\n"), true), "\n";
echo "big ", var_export(fwrite($f, $data), true), "\n";
fclose($f);
clearstatcache();
echo "size ", filesize(__DIR__ . "/big.txt"), "\n";
preg_match('/VmHWM:\s+(\d+) kB/', file_get_contents("/proc/self/status"), $m);
echo "peak_kb ", $m[1], "\n";
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/big.php" 1
calibrate fopen "$work/big_chain.txt"
check "calibration of the large write's chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/big_chain.txt" >/dev/null
big_bytes=$((200 * 1024 * 1024))
plain=$("$php" -n -d memory_limit=-1 "$www/big.php" 200 2>&1)
rm -f "$www/big.txt"
start_stub reply '{}'
start_scanner 0
run_php "$work/v2" BLOCK "$(scan_ini)" "$php" "${ext[@]}" -d memory_limit=-1 "$www/big.php" 200
stop_peers
grep -q "^big $big_bytes$" <<<"$out" && grep -q "^size $((big_bytes + 6))$" <<<"$out"
check "a 200 MiB write on a held stream: judged, let through and written whole" $? "$out"
big_sha=$( (printf 'hello\n'; head -c "$big_bytes" /dev/zero | tr '\0' A) | sha256sum | cut -d' ' -f1)
grep -q "\"hashes\": \[\"$big_sha\"\]" "$work/lookups.txt" && grep -q "^length=$((big_bytes + 6))" "$work/scans.txt"
check "a 200 MiB write on a held stream: the lookup hashes and the scanner gets the held bytes and the write as one" $? \
  "$(cat "$work/lookups.txt" "$work/scans.txt" 2>/dev/null)"
plain_kb=$(sed -n 's/^peak_kb //p' <<<"$plain")
guard_kb=$(sed -n 's/^peak_kb //p' <<<"$out")
[ -n "$plain_kb" ] && [ -n "$guard_kb" ] && [ $((guard_kb * 100)) -le $((plain_kb * 115)) ]
check "a 200 MiB write on a held stream: peak memory ${guard_kb:-?} kB within 1.15 times that without vexa (${plain_kb:-?} kB)" $? "$plain"$'\n---\n'"$out"
rm -f "$www/big.txt" "$work/v2/tv_v1.hdb"

# A watched stream left open is finished at request end, and its event arrives.
cat >"$www/open.php" <<'PHP'
<?php
function keep($path) { system("true"); $GLOBALS["f"] = fopen($path, "w"); fwrite($GLOBALS["f"], "kept"); }
keep(__DIR__ . "/open.txt");
echo "script done\n";
PHP
start_stub reply '{"white": ["x"]}'
run_php "$work/v2" BLOCK "$(scan_ini)" "$php" "${ext[@]}" "$www/open.php"
stop_peers
[ "$(cat "$www/open.txt")" = kept ] && grep "name=fopen " <<<"$events" | grep -q "PHPFP_C=$(printf kept | base64 -w0)"$'\t'
check "a watched stream left open: finished at request end, written, reported" $? "$out / $events"

# PHP makes its resource list anew for every request, its destructor included: the guard
# hooks it at every request start, so the second request of one php-cgi is guarded as the
# first. No script shows the hook's work (a stream's close finds its entry as well), so a
# probe reads the destructor at each request end, before vexa.so's own (calendar.so is
# loaded after vexa.so).
rm -f "$www/open.txt" "$work/requests.txt"
run_php "$work/v2" LOG "" env LD_PRELOAD="$probe" VEXA_PROBE_AFTER=calendar.so VEXA_PROBE_REQUESTS="$work/requests.txt" \
  "$cgi" -n -d extension="$so" -d extension=calendar -T 2 "$www/open.php"
[ "$(grep -c "^script done$" <<<"$out")" -eq 2 ] && [ "$(cat "$www/open.txt")" = kept ] \
  && [ "$(count_events "name=fopen .*PHPFP_C=$(printf kept | base64 -w0)"$'\t')" -eq 2 ]
check "two requests in one php-cgi: the stream left open is finished with its event in each" $? "$out / $events"
[ "$(grep -c "^request-end list-destructor vexa.so+" "$work/requests.txt" 2>/dev/null)" -eq 2 ]
check "two requests in one php-cgi: the resource list's destructor is the guard's in each" $? "$(cat "$work/requests.txt" 2>/dev/null)"
rm -f "$work/v2/tv_v1.hdb"

# --- Two held streams: a write from the blocked warning's handler stays held -----------------
cat >"$www/two.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "w"); }
$dir = __DIR__;
$B = open_held("$dir/b.txt");
$A = open_held("$dir/a.txt");
set_error_handler(function ($no, $text) use ($B, $dir) {
    echo "handler: $text\n";
    if (strpos($text, "a.txt': blocked") === false) return true;
    echo "handler wrote B ", var_export(fwrite($B, "from handler"), true), "\n";
    $u = fopen("$dir/u.txt", "w");
    echo "handler wrote U ", var_export(fwrite($u, "unwatched"), true), "\n";
    clearstatcache();
    echo "U size in handler ", filesize("$dir/u.txt"), "\n";
    fclose($u);
    return true;
});
echo "A ", var_export(fwrite($A, "AAAA"), true), "\n";
echo "B ", var_export(fwrite($B, "BBBB"), true), "\n";
// A ends by fclose (its flush judges the data), by losing its last reference (the
// resource list's destructor finishes it) or at request end, with B still open.
$how = $argv[1] ?? "fclose";
if ($how === "fclose") fclose($A);
if ($how === "unset") unset($A);
if ($how === "end") return;
clearstatcache();
echo "B size before close ", filesize("$dir/b.txt"), "\n";
fclose($B);
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/two.php"
calibrate_all fopen "$work/two_chains.txt"
check "calibration of both fopen chains" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/two_chains.txt" >/dev/null
for how in fclose unset end; do
  label="two held streams, A ends by $how"
  rm -f "$www/a.txt" "$www/b.txt" "$www/u.txt"
  start_stub reply '{"black": ["any"]}'
  run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)" "$php" "${ext[@]}" "$www/two.php" "$how"
  stop_peers
  grep -q "^handler wrote B 12$" <<<"$out" && if [ "$how" = end ]; then true; else grep -q "^B size before close 0$" <<<"$out"; fi
  check "$label: B written from A's warning handler holds the data back" $? "$out"
  [ -z "$(cat "$www/a.txt" "$www/b.txt")" ]
  check "$label: neither file gets any data" $? "$out"$'\n'"a: $(cat "$www/a.txt") b: $(cat "$www/b.txt")"
  grep -qE "^handler: (fclose\(\)|PHP Request Shutdown): Write '$www/b.txt': blocked by Zentrix Tavrin.$" <<<"$out"
  check "$label: B is judged at its own close, with its own warning" $? "$out"
  [ "$(count_events "rule=78001 recognizer=4 action=BLOCK name=fopen .*PHPFP_A=$www/a.txt"$'\t')" -eq 1 ] \
    && [ "$(count_events "rule=78001 recognizer=4 action=BLOCK name=fopen .*PHPFP_A=$www/b.txt"$'\t'"PHPFP_B=w"$'\t'"PHPFP_C=$(printf 'BBBBfrom handler' | base64 -w0)"$'\t')" -eq 1 ]
  check "$label: one blocking event each, B's with the handler's bytes" $? "$events"
  [ "$(lookups)" -eq 2 ]
  check "$label: each judged once" $? "$(cat "$work/lookups.txt" 2>/dev/null)"
  [ "$(cat "$www/u.txt")" = unwatched ] && grep -q "^handler wrote U 9$" <<<"$out" && grep -q "^U size in handler 9$" <<<"$out"
  check "$label: a stream of another chain written in the handler goes straight through" $? "$out"
done
rm -f "$work/v2/tv_v1.hdb"

# --- Held data is settled before a seek, truncate, stat or sync, never at a bare flush -------
# A settle that lets the data through keeps the stream held back: what is written after it
# is held and judged at the next settle or at close. What is judged is the image of the
# file that the stream's writes leave, its seeks and truncations applied (the file as it
# ends without the module), never the writes one after the other. A flush settles nothing:
# what the script sees through the stream does not change with it.
# The same calls up to the open either way, so every run shares one call chain.
cat >"$www/settle.php" <<'PHP'
<?php
function open_held($path) { system("true"); return fopen($path, "w"); }
$path = __DIR__ . "/settle.txt";
$f = open_held($path);
$op = $argv[1] ?? "none";
echo "first ", var_export(fwrite($f, "AAAA"), true), "\n";
if ($op === "seek") echo "seek ", var_export(fseek($f, 1), true), "\n";
if ($op === "truncate") echo "truncate ", var_export(ftruncate($f, 2), true), "\n";
if ($op === "flush") echo "flush ", var_export(fflush($f), true), "\n";
if ($op === "stat") { $st = fstat($f); echo "stat size ", $st["size"], "\n"; }
if ($op === "sync") echo "sync ", var_export(fsync($f), true), "\n";
if ($op === "empty") echo "empty ", var_export(fwrite($f, ""), true), "\n";
clearstatcache();
echo "size after $op ", filesize($path), "\n";
$second = ($argv[2] ?? "") === "payload" ? "<?php system(\$_GET['c']);" : "BB";
echo "second ", var_export(fwrite($f, $second), true), "\n";
fclose($f);
echo "closed ", bin2hex(file_get_contents($path)), "\n";
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/settle.php"
calibrate fopen
check "calibration of the settle script's chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/chains.txt" >/dev/null
payload='<?php system($_GET['"'c'"']);'
sha() { sha256sum | cut -d' ' -f1; }
unhex() { "$php" -n -r 'echo hex2bin(trim(stream_get_contents(STDIN)));'; }
for op in seek truncate flush sync stat; do
  settles=1
  [ "$op" = flush ] && settles=0
  # What PHP itself does is the measure: settled data lands where it would without the module.
  rm -f "$www/settle.txt"
  plain=$("$php" -n "$www/settle.php" "$op" 2>&1)
  image_hex=$(sed -n 's/^closed //p' <<<"$plain")
  rm -f "$www/settle.txt"
  start_stub reply '{}'
  run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)" "$php" "${ext[@]}" "$www/settle.php" "$op"
  stop_peers
  # After a flush the held data is not in the file yet; it is at close.
  expected=$plain
  [ "$op" = flush ] && expected=$(sed 's/^size after flush 4$/size after flush 0/' <<<"$plain")
  [ "$out" = "$expected" ]
  check "$op, data let through: the script sees, and the file ends, as without the module" $? "$expected"$'\n---\n'"$out"
  [ "$(count_events "rule=78001 recognizer=5 action=LOG name=fopen .*PHPFP_C=$(unhex <<<"$image_hex" | base64 -w0)"$'\t')" -eq 1 ]
  check "$op, data let through: reported once with the file's bytes" $? "$events"
  want="\"hashes\": [\"$(unhex <<<"$image_hex" | sha)\"]"
  [ "$settles" -eq 1 ] && want="\"hashes\": [\"$(printf AAAA | sha)\"] $want"
  [ "$(lookups)" -eq $((settles + 1)) ] && [ "$(grep -o '"hashes": \["[0-9a-f]*"\]' "$work/lookups.txt" | paste -sd' ')" = "$want" ]
  check "$op, data let through: judged at the settle ($settles), then the file's whole image at close" $? "$(cat "$work/lookups.txt" 2>/dev/null)"

  # Benign data let through at the settle, then a payload: the payload is still judged.
  rm -f "$www/settle.txt"
  start_stub reply '{}'
  start_scanner php
  run_php "$work/v2" BLOCK "$(scan_ini)" "$php" "${ext[@]}" "$www/settle.php" "$op" payload
  stop_peers
  kept=AAAA
  [ "$op" = truncate ] && kept=AA
  [ "$op" = flush ] && kept=""
  grep -q "^second ${#payload}$" <<<"$out" && [ "$(tr -d '\0' <"$www/settle.txt")" = "$kept" ]
  check "$op, then a payload: the payload is held and never reaches the file" $? "$out"$'\n'"file: $(cat "$www/settle.txt")"
  [ "$(grep -c "Write '$www/settle.txt': blocked by Zentrix Tavrin." <<<"$out")" -eq 1 ] \
    && [ "$(count_events 'rule=78001 recognizer=4 action=BLOCK name=fopen ')" -eq 1 ]
  check "$op, then a payload: refused at close with one warning and one blocking event" $? "$out / $events"
  # The image at close: the payload where the stream stood (1 after the seek, 4 after the
  # truncate to 2, the gap being zeros).
  at=4
  [ "$op" = seek ] && at=1
  want="length=$((at + ${#payload}))"
  [ "$settles" -eq 1 ] && want="length=4 $want"
  [ "$(paste -sd' ' "$work/scans.txt")" = "$want" ]
  check "$op, then a payload: the scanner judged the held data, then the whole image" $? "$(cat "$work/scans.txt" 2>/dev/null)"

  rm -f "$www/settle.txt"
  start_stub reply '{"black": ["any"]}'
  run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)" "$php" "${ext[@]}" "$www/settle.php" "$op"
  stop_peers
  kept=0
  [ "$op" = truncate ] && kept=2  # the truncate itself still happens
  second=false
  [ "$op" = flush ] && second=2  # nothing was judged yet: the second write is held too
  grep -q "^size after $op $kept$" <<<"$out" && grep -q "^second $second$" <<<"$out" \
    && [ -z "$(tr -d '\0' <"$www/settle.txt")" ]
  check "$op, data refused: it stays refused, a later write fails or is refused with it, the close writes nothing" $? "$out"
  [ "$(grep -c "Write '$www/settle.txt': blocked by Zentrix Tavrin." <<<"$out")" -eq 1 ]
  check "$op, data refused: one write warning" $? "$out"
  [ "$(count_events 'rule=78001 recognizer=4 action=BLOCK name=fopen ')" -eq 1 ]
  check "$op, data refused: one blocking event at close" $? "$events"
  [ "$(lookups)" -eq 1 ]
  check "$op, data refused: judged once (one lookup)" $? "$(cat "$work/lookups.txt" 2>/dev/null)"
done
grep -q "^stat size 0$" <<<"$out"
check "settle on stat, data refused: the size seen is that of the file" $? "$out"

# A zero-length write leaves the held data held: both writes are judged together at close.
rm -f "$www/settle.txt"
start_stub reply '{}'
run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)" "$php" "${ext[@]}" "$www/settle.php" empty
stop_peers
grep -q "^empty 0$" <<<"$out" && grep -q "^size after empty 0$" <<<"$out" && grep -q "^closed 414141414242$" <<<"$out"
check "a zero-length write: nothing reaches the file until close, then all of it" $? "$out"
grep -q "\"hashes\": \[\"$(printf AAAABB | sha256sum | cut -d' ' -f1)\"\]" "$work/lookups.txt"
check "a zero-length write: the close judges the data of both writes" $? "$(cat "$work/lookups.txt")"

# --- Reads on a held read-write stream see the held data in place ------------------------------
# A read, and every call whose result depends on the file's contents or position, settles
# the held data first: the script reads, and the file ends, exactly as without the module.
cat >"$www/rw.php" <<'PHP'
<?php
function open_held($path, $mode) { system("true"); return fopen($path, $mode); }
$path = __DIR__ . "/rw.txt";
$f = open_held($path, $argv[1]);
$how = $argv[2];
echo "write ", var_export(fwrite($f, "xy"), true), "\n";
if ($how === "fread") $got = fread($f, 3);
if ($how === "fgets") $got = fgets($f);
if ($how === "fgetc") $got = fgetc($f);
if ($how === "contents") $got = stream_get_contents($f);
if ($how === "passthru") { ob_start(); fpassthru($f); $got = ob_get_clean(); }
if ($how === "copy") { $to = fopen("php://memory", "w+"); stream_copy_to_stream($f, $to); rewind($to); $got = stream_get_contents($to); }
echo "read ", var_export($got, true), "\n";
echo "tell ", ftell($f), " eof ", var_export(feof($f), true), "\n";
echo "write ", var_export(fwrite($f, "zz"), true), "\n";
fclose($f);
echo "file ", file_get_contents($path), "\n";
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/rw.php" c+ fread
calibrate fopen
check "calibration of the read-write chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/chains.txt" >/dev/null
for mode in c+ r+ a+ w+; do
  for how in fread fgets fgetc contents passthru copy; do
    label="held data, \"$mode\", then $how"
    printf 'ABCDEFGH\n' >"$www/rw.txt"
    plain=$("$php" -n "$www/rw.php" "$mode" "$how" 2>&1)
    printf 'ABCDEFGH\n' >"$www/rw.txt"
    start_stub reply '{}'
    run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)" "$php" "${ext[@]}" "$www/rw.php" "$mode" "$how"
    stop_peers
    [ "$out" = "$plain" ]
    check "$label: the script reads and the file ends as without the module" $? "$plain"$'\n---\n'"$out"
    # The image the stream's writes leave: "xy" at 0 and "zz" where the read left the
    # stream (the bytes between, never written by it, are zeros); appended for "a+".
    tell=$(sed -n 's/^tell \([0-9]*\) .*/\1/p' <<<"$plain" | head -n1)
    gap=$((tell - 2))
    [ "$mode" = a+ ] && gap=0
    image=$( (printf xy; head -c "$gap" /dev/zero; printf zz) | base64 -w0)
    [ "$(lookups)" -eq 2 ] && [ "$(count_events "rule=78001 recognizer=5 action=LOG name=fopen .*PHPFP_C=$image"$'\t')" -eq 1 ]
    check "$label: the data was held and judged, and reported once" $? "$(cat "$work/lookups.txt" 2>/dev/null) / $events"
  done
done
rm -f "$work/v2/tv_v1.hdb"

# --- A stream freed by PHP itself is finished at its close, and a new stream in its place is not taken for it
# file_put_contents drops the stream's resource before the stream's close: the watched
# entry must still be found then, or it lingers until request end and a later stream
# allocated where the old one lay would be judged as the old one.
cat >"$www/reuse.php" <<'PHP'
<?php
function put_held($path) { system("true"); return file_put_contents($path, "HELD"); }
function open_plain($path) { return fopen($path, "w"); }
echo "put ", var_export(put_held(__DIR__ . "/put.txt"), true), "\n";
clearstatcache();
echo "put size ", filesize(__DIR__ . "/put.txt"), "\n";
$g = open_plain(__DIR__ . "/plain.txt");
fwrite($g, "PLAIN");
clearstatcache();
echo "plain size before close ", filesize(__DIR__ . "/plain.txt"), "\n";
fclose($g);
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/reuse.php"
calibrate file_put_contents "$work/reuse_chain.txt"
check "calibration of the file_put_contents chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/reuse_chain.txt" >/dev/null
for answer in '{}' '{"black": ["any"]}'; do
  rm -f "$www/put.txt" "$www/plain.txt"
  start_stub reply "$answer"
  run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)" "$php" "${ext[@]}" "$www/reuse.php"
  stop_peers
  want=4
  [ "$answer" = '{}' ] || want=0
  grep -q "^put size $want$" <<<"$out"
  check "file_put_contents with held data, answer $answer: judged at its close ($want bytes)" $? "$out"
  grep -q "^plain size before close 5$" <<<"$out" && [ "$(cat "$www/plain.txt")" = PLAIN ]
  check "file_put_contents with held data, answer $answer: the next stream writes straight through" $? "$out"
  put_line=$(grep -n "name=file_put_contents .*PHPFP_C=$(printf HELD | base64 -w0)" <<<"$events" | cut -d: -f1)
  plain_line=$(grep -n "name=fopen .*PHPFP_C=$(printf PLAIN | base64 -w0)" <<<"$events" | cut -d: -f1)
  [ -n "$put_line" ] && [ -n "$plain_line" ] && [ "$put_line" -lt "$plain_line" ] \
    && ! grep "name=fopen .*PHPFP_A=$www/plain.txt" <<<"$events" | grep -q "rule=78001"
  check "file_put_contents with held data, answer $answer: reported at its close, the next stream as its own" $? "$events"
done
rm -f "$work/v2/tv_v1.hdb"

# --- The "file" wrapper and the plain-files wrapper share one table: one check per open ------
cat >"$www/twice.php" <<'PHP'
<?php
function both($dir) {
    system("true");
    $a = fopen("file://$dir/by_url.txt", "w"); fwrite($a, "url"); fclose($a);
    $b = fopen("$dir/by_path.txt", "w"); fwrite($b, "path"); fclose($b);
}
both(__DIR__);
PHP
run_php "$work/v2" LOG "" "$php" "${ext[@]}" "$www/twice.php"
# The plain-files opener gets the path without its "file://".
[ "$(count_events "name=fopen .*PHPFP_A=$www/by_url.txt.*PHPFP_C=$(printf url | base64)")" -eq 1 ] \
  && [ "$(count_events "name=fopen .*PHPFP_A=$www/by_path.txt.*PHPFP_C=$(printf path | base64)")" -eq 1 ]
check "an open through the file:// URL and one through a plain path are each checked once" $? "$events"

# --- popen's pipes, when wrap_popen asks for them ----------------------------------------------
cat >"$www/pipe.php" <<'PHP'
<?php
function pipe_to($file) {
    system("true");
    $p = popen("cat > " . $file, "w");
    if ($p === false) { echo "popen false\n"; return; }
    echo "wrote ", var_export(fwrite($p, "piped bytes"), true), "\n";
    echo "pclose ", pclose($p), "\n";
}
pipe_to(__DIR__ . "/piped.txt");
$r = popen("echo read side", "r");
echo "read ", trim(fgets($r)), "\n";
pclose($r);
PHP
piped_b64=$(printf 'piped bytes' | base64 -w0)
guard_popen='name=popen .*PHPFP_A=cat > '"$www/piped.txt"$'\t''PHPFP_B=w'$'\t''PHPFP_C='
for wrap in off on; do
  rm -f "$www/piped.txt"
  run_php "$work/v2" LOG "wrap_popen=$wrap" "$php" "${ext[@]}" "$www/pipe.php"
  [ "$(cat "$www/piped.txt")" = "piped bytes" ] && grep -q "^pclose 0$" <<<"$out" && grep -q "^read read side$" <<<"$out"
  check "popen, wrap_popen=$wrap: the pipes work as ever" $? "$out"
  want=0
  [ "$wrap" = on ] && want=1
  [ "$(count_events "$guard_popen$piped_b64")" -eq "$want" ] && ! grep -q "name=popen .*PHPFP_B=r"$'\t'"PHPFP_C=" <<<"$events"
  check "popen, wrap_popen=$wrap: $want report(s) of the pipe written to, none of the one read from" $? "$events"
done
calibrate_report popen "$guard_popen" "$work/popen_chain.txt"
check "calibration of the popen chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:1:$work/popen_chain.txt" >/dev/null
rm -f "$www/piped.txt"
run_php "$work/v2" BLOCK "wrap_popen=on" "$php" "${ext[@]}" "$www/pipe.php"
grep -q "^popen false$" <<<"$out" && [ ! -e "$www/piped.txt" ] && grep -q "^read read side$" <<<"$out" \
  && grep -q "Open 'cat > $www/piped.txt': blocked by Zentrix Tavrin." <<<"$out"
check "popen, black chain, BLOCK: popen gives false with the warning and the command never runs" $? "$out"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/popen_chain.txt" >/dev/null
for answer in '{}' '{"black": ["any"]}'; do
  rm -f "$www/piped.txt"
  start_stub reply "$answer"
  run_php "$work/v2" BLOCK "wrap_popen=on"$'\n'"$(scan_ini | grep -v mw_scanner)" "$php" "${ext[@]}" "$www/pipe.php"
  stop_peers
  want="piped bytes"
  [ "$answer" = '{}' ] || want=""
  grep -q "^wrote 11$" <<<"$out" && [ "$(cat "$www/piped.txt")" = "$want" ]
  check "popen, held data, answer $answer: the command gets [$want]" $? "$out"
done
rm -f "$work/v2/tv_v1.hdb"

# --- Socket transports, when wrap_socket_transports asks for them ----------------------------------
cat >"$www/talk.php" <<'PHP'
<?php
function talk($address) {
    system("true");
    $c = stream_socket_client($address, $errno, $error, 2);
    if ($c === false) { echo "client false\n"; return; }
    echo "sent ", var_export(fwrite($c, "hello peer"), true), "\n";
    fclose($c);
}
$address = "unix://" . __DIR__ . "/talk.sock";
@unlink(__DIR__ . "/talk.sock");
$server = stream_socket_server($address);
talk($address);
$peer = stream_socket_accept($server, 0);
echo "received ", $peer === false ? "nothing" : var_export(fread($peer, 100), true), "\n";
PHP
talk_b64=$(printf 'hello peer' | base64 -w0)
guard_talk="name=stream_socket_client .*PHPFP_A=unix://$www/talk.sock"$'\t''PHPFP_B=r+'$'\t''PHPFP_C='
for wrap in off on; do
  run_php "$work/v2" LOG "wrap_socket_transports=$wrap" "$php" "${ext[@]}" "$www/talk.php"
  grep -q "^received 'hello peer'$" <<<"$out"
  check "sockets, wrap_socket_transports=$wrap: the peer gets the bytes" $? "$out"
  want=0
  [ "$wrap" = on ] && want=1
  [ "$(count_events "$guard_talk$talk_b64")" -eq "$want" ]
  check "sockets, wrap_socket_transports=$wrap: $want report(s) of the client socket" $? "$events"
done
calibrate_report stream_socket_client "$guard_talk" "$work/talk_chain.txt"
check "calibration of the stream_socket_client chain" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:1:$work/talk_chain.txt" >/dev/null
run_php "$work/v2" BLOCK "wrap_socket_transports=on" "$php" "${ext[@]}" "$www/talk.php"
grep -q "^client false$" <<<"$out" && grep -q "^received nothing$" <<<"$out" \
  && grep -q "Open 'unix://$www/talk.sock': blocked by Zentrix Tavrin." <<<"$out"
check "sockets, black chain, BLOCK: no connection is made, with the warning" $? "$out"
[ "$(count_events 'rule=77776 recognizer=4 action=BLOCK name=stream_socket_client ')" -eq 1 ]
check "sockets, black chain, BLOCK: one event of rule 77776" $? "$events"
rm -f "$work/v2/tv_v1.hdb"

# --- The POST body in events ----------------------------------------------------------------
head -c 3000 /dev/urandom | base64 -w0 | head -c 3000 >"$work/body"
cat >"$www/post.php" <<'PHP'
<?php
system("echo curl http://198.51.100.7/x");
system("echo curl http://198.51.100.7/x");
PHP
post_env=(env REDIRECT_STATUS=200 REQUEST_METHOD=POST SCRIPT_FILENAME="$www/post.php" REQUEST_URI=/post.php
  CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=3000)
full=$(base64 -w0 <"$work/body")
first=$(head -c 256 "$work/body" | base64 -w0)
for mode in BLOCK LOG; do
  run_php "$work/v2" "$mode" "" "${post_env[@]}" "$cgi" "${ext[@]}" <"$work/body"
  raw=$(grep "rule=1002" <<<"$events" | head -n1)
  raw=$(entry POST_DATA_RAW "$raw")
  second=$(grep "rule=1002" <<<"$events" | tail -n1)
  [ "$(count_events 'rule=1002 ')" -eq 2 ] && [ "$(tr '\t' '\n' <<<"$second" | grep -c '^POST_DATA_RAW=')" -eq 1 ]
  check "POST, $mode: the second event adds no body entry of its own" $? "$events"
  if [ "$mode" = BLOCK ]; then
    # The environment list keeps an entry's first 1,024 bytes.
    raw_entry="POST_DATA_RAW=$raw"
    [ "${#raw_entry}" -eq 1024 ] && [ "${full:0:${#raw}}" = "$raw" ]
  else
    [ "$raw" = "$first" ]
  fi
  check "POST, $mode: the body's Base64 (whole body for block, 256 bytes for log)" $? "${#raw} $raw"
done

# A held stream left open is finished at request end before the request's environment is
# released: its event names the client, the URI and the POST body as the first event did.
cat >"$www/post_open.php" <<'PHP'
<?php
system("echo curl http://198.51.100.7/x");
function keep($path) { system("true"); $GLOBALS["f"] = fopen($path, "w"); fwrite($GLOBALS["f"], "kept"); }
keep(__DIR__ . "/post_open.txt");
echo "script done\n";
PHP
post_open_env=(env REDIRECT_STATUS=200 REQUEST_METHOD=POST SCRIPT_FILENAME="$www/post_open.php" REQUEST_URI=/post_open.php?x=1
  REMOTE_ADDR=203.0.113.9 CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=3000)
run_php "$work/v2" LOG "" "${post_open_env[@]}" "$cgi" "${ext[@]}" <"$work/body"
calibrate fopen
check "calibration of the fopen chain of a stream left open" $? "$events"
"$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/chains.txt" >/dev/null
rm -f "$www/post_open.txt"
start_stub reply '{}'
run_php "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)" "${post_open_env[@]}" "$cgi" "${ext[@]}" <"$work/body"
stop_peers
first_event=$(grep "rule=1002 .*name=system " <<<"$events" | head -n1)
end_event=$(grep "rule=78001 recognizer=5 action=LOG name=fopen .*PHPFP_C=$(printf kept | base64 -w0)" <<<"$events")
[ "$(cat "$www/post_open.txt")" = kept ] && [ -n "$first_event" ] && [ -n "$end_event" ] \
  && [ "$(wc -l <<<"$end_event")" -eq 1 ] \
  && [ "$(grep -n . <<<"$events" | grep -F "$end_event" | cut -d: -f1)" -gt "$(grep -n . <<<"$events" | grep -F "$first_event" | cut -d: -f1)" ]
check "held stream left open in a POST request: judged and reported at request end" $? "$out / $events"
for what in ip uri; do
  [ "$(grep -o " $what=[^ ]*" <<<"$first_event")" = " $what=$([ $what = ip ] && echo 203.0.113.9 || echo '/post_open.php?x=1')" ] \
    && [ "$(grep -o " $what=[^ ]*" <<<"$end_event")" = "$(grep -o " $what=[^ ]*" <<<"$first_event")" ]
  check "held stream left open in a POST request: the request-end event has the first event's $what" $? "$first_event"$'\n'"$end_event"
done
for name in REMOTE_ADDR REQUEST_URI POST_DATA_RAW; do
  [ -n "$(entry "$name" "$first_event")" ] && [ "$(entry "$name" "$end_event")" = "$(entry "$name" "$first_event")" ]
  check "held stream left open in a POST request: the request-end event has the first event's $name" $? "$first_event"$'\n'"$end_event"
done
rm -f "$work/v2/tv_v1.hdb"

# --- move_uploaded_file --------------------------------------------------------------------
cat >"$www/upload.php" <<'PHP'
<?php
function take() {
    system("true");
    $f = $_FILES["doc"]["tmp_name"];
    echo "moved ", var_export(move_uploaded_file($f, __DIR__ . "/uploaded.txt"), true), "\n";
    echo "not uploaded ", var_export(move_uploaded_file(__FILE__, __DIR__ . "/other.txt"), true), "\n";
    echo "source gone ", var_export(!file_exists($f), true), "\n";
}
take();
PHP
{
  printf -- '--XyZ\r\nContent-Disposition: form-data; name="doc"; filename="a.txt"\r\nContent-Type: text/plain\r\n\r\n'
  printf 'uploaded bytes'
  printf -- '\r\n--XyZ--\r\n'
} >"$work/upload.body"
up_env=(env REDIRECT_STATUS=200 REQUEST_METHOD=POST SCRIPT_FILENAME="$www/upload.php" REQUEST_URI=/upload.php
  CONTENT_TYPE="multipart/form-data; boundary=XyZ" CONTENT_LENGTH="$(stat -c %s "$work/upload.body")")
rm -f "$www/uploaded.txt" "$www/other.txt"
run_php "$work/v2" LOG "" "${up_env[@]}" "$cgi" "${ext[@]}" <"$work/upload.body"
grep -q "moved true" <<<"$out" && [ "$(cat "$www/uploaded.txt")" = "uploaded bytes" ] && grep -q "source gone true" <<<"$out"
check "move_uploaded_file: an uploaded file is moved" $? "$out"
grep -q "not uploaded false" <<<"$out" && [ ! -e "$www/other.txt" ]
check "move_uploaded_file: a name that was not uploaded gives false and touches nothing" $? "$out"
line=$(grep "name=move_uploaded_file " <<<"$events")
[ "$(entry PHPFP_A "$line")" = "$www/uploaded.txt" ] && [ "$(entry PHPFP_C "$line")" = "$(printf 'uploaded bytes' | base64 -w0)" ]
check "move_uploaded_file: the destination was watched until close" $? "$events"

# --- Held data, the POST body and an upload under php-fpm -----------------------------------
source "$src/tests/module/fpm_runner.sh"
if fpm_available; then
  held_request=(SCRIPT_FILENAME="$www/held.php" REQUEST_METHOD=GET REQUEST_URI=/held.php)
  fpm_request "${held_request[@]}"
  run_fpm "$work/v2" LOG ""
  calibrate fopen
  check "php-fpm: calibration of the fopen chain" $? "$events"
  "$bin/hdbtool" make "$work/v2/tv_v1.hdb" "0:2:$work/chains.txt" >/dev/null
  rm -f "$www/held.txt" "$www/uploaded.txt"
  start_stub reply "{\"black\": [\"$two_sha\"]}"
  fpm_request "${held_request[@]}"
  fpm_request --body="$work/body" SCRIPT_FILENAME="$www/post.php" REQUEST_METHOD=POST REQUEST_URI=/post.php \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=3000
  fpm_request --body="$work/upload.body" SCRIPT_FILENAME="$www/upload.php" REQUEST_METHOD=POST REQUEST_URI=/upload.php \
    CONTENT_TYPE="multipart/form-data; boundary=XyZ" CONTENT_LENGTH="$(stat -c %s "$work/upload.body")"
  run_fpm "$work/v2" BLOCK "$(scan_ini | grep -v mw_scanner)"
  stop_peers
  grep -q "^size before close 0$" <<<"$out" && grep -q "^size after close 0$" <<<"$out" \
    && [ "$(count_events 'rule=78001 recognizer=4 action=BLOCK name=fopen ')" -eq 1 ]
  check "php-fpm: held data judged black at close never reaches the file" $? "$out / $events"
  raw=$(entry POST_DATA_RAW "$(grep "rule=1002" <<<"$events" | head -n1)")
  raw_entry="POST_DATA_RAW=$raw"
  [ "${#raw_entry}" -eq 1024 ] && [ "${full:0:${#raw}}" = "$raw" ]
  check "php-fpm: the POST body's Base64 in the event" $? "${#raw} $raw"
  grep -q "moved true" <<<"$out" && [ "$(cat "$www/uploaded.txt")" = "uploaded bytes" ] && grep -q "not uploaded false" <<<"$out"
  check "php-fpm: move_uploaded_file moves the upload and refuses a name not uploaded" $? "$out"
  line=$(grep "name=move_uploaded_file " <<<"$events" | grep "PHPFP_A=$www/uploaded.txt")
  [ "$(entry PHPFP_C "$line")" = "$(printf 'uploaded bytes' | base64 -w0)" ]
  check "php-fpm: the upload's destination was watched until close" $? "$events"
  rm -f "$work/v2/tv_v1.hdb"
else
  echo "skipped: php-fpm (not installed)"
fi

finish
