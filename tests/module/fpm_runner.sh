# One php-fpm worker with vexa.so serving queued FastCGI requests, for the module's
# end-to-end tests (sourced after php_protection_lib.sh; needs so, work and src).
#   fpm_request [--body=FILE] NAME=VALUE...   queue one request (parameters, optional body)
#   run_fpm DATA MODE INI [PHP OPTIONS...]    serve the queue in order through run_php, the
#                                             options before vexa.so; out holds the responses'
#                                             bodies, events the agent's lines; a worker that
#                                             a signal ended is a failed check
# fpm_log is the master's log (crashes of the worker show there).
fpm_queue=()
fpm_log="$work/fpm.log"

fpm_available() { command -v php-fpm8.2 >/dev/null; }

fpm_request() { fpm_queue+=("$(printf '%q ' "$@")"); }

run_fpm() {
  local data=$1 mode=$2 ini=$3
  shift 3
  cat >"$work/fpm.conf" <<CONF
[global]
error_log = $fpm_log
daemonize = no
[www]
listen = $work/fpm.sock
pm = static
pm.max_children = 1
CONF
  printf '%s\n' "${fpm_queue[@]}" >"$work/fpm.requests"
  fpm_queue=()
  : >"$fpm_log"
  run_php "$data" "$mode" "$ini" bash -c '
    so=$1 work=$2 src=$3
    shift 3
    php-fpm8.2 -n "$@" -d extension="$so" -y "$work/fpm.conf" -R -F &
    fpm=$!
    for _ in $(seq 1 200); do [ -S "$work/fpm.sock" ] && break; sleep 0.05; done
    while IFS= read -r request; do
      eval "args=($request)"
      php -n "$src/tests/module/fcgi_request.php" "$work/fpm.sock" "${args[@]}"
    done <"$work/fpm.requests"
    kill -TERM "$fpm"
    wait "$fpm"' _ "$so" "$work" "$src" "$@"
  # The master logs a worker that a signal ended.
  if grep -qi "segfault\|SIGSEGV\|exited on signal" "$fpm_log"; then
    e2e_check "php-fpm: a worker ended on a signal" 1 "$(cat "$fpm_log")"
  fi
}
