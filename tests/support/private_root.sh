# Sourced by end-to-end tests that must run a binary over its fixed system paths.
# run_private_root re-runs the calling script in a private mount namespace in which /etc
# and /usr/share are writable overlays, so the fixed paths can be filled freely and
# nothing reaches the real system.
run_private_root() {
    if [ -z "${VEXA_PRIVATE_ROOT:-}" ]; then
        local scratch
        scratch=$(mktemp -d)
        trap 'rm -rf "$scratch"' EXIT
        VEXA_PRIVATE_ROOT=$scratch unshare -m --propagation private bash "$0" "$@"
        exit $?
    fi
    local dir
    for dir in /etc /usr/share; do
        local tag=${dir//\//_}
        mkdir -p "$VEXA_PRIVATE_ROOT/up$tag" "$VEXA_PRIVATE_ROOT/work$tag"
        mount -t overlay overlay \
            -o "lowerdir=$dir,upperdir=$VEXA_PRIVATE_ROOT/up$tag,workdir=$VEXA_PRIVATE_ROOT/work$tag" "$dir"
    done
}
