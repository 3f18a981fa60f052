# Shell library (sourced): a private vexa installation for the workload tests and the
# overhead benchmark. The module reads fixed paths only, so the sandbox is built in a
# work directory and bound over those paths inside a private mount namespace; nothing on
# the machine changes but the empty mount points. The fixed paths are read from the headers that name them.
#
#   vexa_sandbox_make DIR MODE   compiled rule set, product configuration in MODE
#                                (LOG, BLOCK, KILL, DISABLED) and an agent socket directory
#   vexa_sandbox_set_mode DIR MODE
#   vexa_sandbox_mount DIR       binds them over the fixed paths (in a private namespace)
#   vexa_sandbox_agent_socket    the events socket path the module writes to
#
# Needs VEXA_SOURCE_DIR and VEXA_BIN_DIR (set by CTest; the scripts under scripts/ set them).

vexa_header_value() {  # header (relative to the source tree), pattern before the quoted value
  sed -n "s|.*$2[^\"]*\"\\([^\"]*\\)\".*|\\1|p" "$VEXA_SOURCE_DIR/$1" | head -n 1
}

vexa_data_dir() { vexa_header_value engine/vexa_paths.h '#define VEXA_DATA_DIR'; }
vexa_product_config_path() { vexa_header_value module/module_paths.h 'kGlobalConfigMergedPath\[\] ='; }
vexa_sandbox_agent_socket() {
  local value
  value=$(vexa_header_value module/module_settings.h 'kDefaultPathToLogNew\[\] =')
  echo "${value#sock:}"
}

# The rule set: what a shared host runs against web shells and droppers, matching
# nothing an ordinary application or PHP's own test suite does.
vexa_sandbox_rules_dir() { echo "$VEXA_SOURCE_DIR/tests/fixtures/workloads/rules"; }

vexa_sandbox_set_mode() {
  printf 'TAVRIN:\n  mode: %s\n' "$2" > "$1/config/$(basename "$(vexa_product_config_path)")"
}

vexa_sandbox_make() {
  local dir=$1 mode=$2
  mkdir -p "$dir/data" "$dir/config" "$dir/agent"
  chmod 0755 "$dir" "$dir/data" "$dir/config"
  chmod 0777 "$dir/agent"
  "$VEXA_BIN_DIR/sigforge" "$dir/data/.rules.v2" "$(vexa_sandbox_rules_dir)" > "$dir/sigforge.log" 2>&1 || {
    cat "$dir/sigforge.log" >&2
    return 1
  }
  chmod 0644 "$dir/data/.rules.v2"
  : > "$dir/data/.vexa-lock"
  vexa_sandbox_set_mode "$dir" "$mode"
}

vexa_sandbox_mount() {
  local dir=$1 data config agent
  data=$(vexa_data_dir)
  config=$(dirname "$(vexa_product_config_path)")
  agent=$(dirname "$(vexa_sandbox_agent_socket)")
  mkdir -p "$data" "$config" "$agent"
  mount --bind "$dir/data" "$data"
  mount --bind "$dir/config" "$config"
  mount --bind "$dir/agent" "$agent"
}
