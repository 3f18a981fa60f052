#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into OUT/<target>/: files made by the
# project's own writers (sigforge, hdbtool make, iniblend, the storage seed writer), the
# test fixtures the readers take, the committed seeds of tests/fuzz/seeds/<target>/ and
# the inputs of crashes found before (tests/fuzz/regressions/<target>/).
# Usage: make_seeds.sh SOURCE_DIR OUT SIGFORGE HDBTOOL INIBLEND STORAGE_SEEDS
set -euo pipefail
src=$1 out=$2 sigforge=$3 hdbtool=$4 iniblend=$5 storage_seeds=$6
fixtures=$src/tests/fixtures

rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seeds() {  # seeds TARGET: the target's folder, made on first use
    mkdir -p "$out/$1"
    printf '%s' "$out/$1"
}

# Every line of the files as a seed of its own, for readers that take one line.
line_seeds() {
    local dir=$1 prefix=$2 n=0
    shift 2
    local file line
    for file in "$@"; do
        while IFS= read -r line || [ -n "$line" ]; do
            n=$((n + 1))
            printf '%s' "$line" >"$dir/$prefix-$n"
        done <"$file"
    done
}

# Storage files and dumps, by the storage writer.
"$storage_seeds" "$work/storage" >/dev/null
cp "$work"/storage/file/* "$(seeds storage_file_fuzzer)"
cp "$work"/storage/dump/* "$(seeds storage_dump_fuzzer)"

# .rules.v2 files compiled by sigforge from the rule-source fixtures; the sources
# themselves seed the rule-source readers.
for dir in sample list_files letters false_positives prefilter function_messages rule_messages empty; do
    "$sigforge" "$(seeds fuzz_rules_v2_view)/$dir.rules.v2" "$fixtures/sigforge/$dir" >"$work/sigforge.log" 2>&1 ||
        { cat "$work/sigforge.log" >&2; exit 1; }
done
"$sigforge" "$(seeds fuzz_rules_v2_view)/matcher.rules.v2" "$fixtures/engine/matcher/sigforge_rules" \
    >"$work/sigforge.log" 2>&1 || { cat "$work/sigforge.log" >&2; exit 1; }
for file in "$fixtures"/sigforge/*/* "$fixtures"/engine/matcher/sigforge_rules/*; do
    case $file in */bad_yaml/*) ;; *) cp "$file" "$(seeds sigforge_rule_sources_fuzzer)/$(basename "$(dirname "$file")")-$(basename "$file")" ;; esac
done

# Rules white lists of both API versions, good and damaged.
cp "$fixtures"/engine/whitelist/*.bin "$(seeds fuzz_rules_whitelist)"

# Hash databases written by hdbtool make, and the key lines and list specs it reads.
hdb=$(seeds hdb_open_fuzz)
"$hdbtool" make "$hdb/demo.hdb" "1:1:$src/demo/call-chains.txt" >/dev/null
"$hdbtool" make "$hdb/lists.hdb" "1:1:$fixtures/tools/hdbtool/black_list.txt" \
    "1:65536:$fixtures/tools/hdbtool/grey_list.txt" "2:131072:$fixtures/tools/hdbtool/three_keys.txt" >/dev/null
keys=$(seeds hdbtool_keys_fuzz)
line_seeds "$keys" line "$src/demo/call-chains.txt" "$fixtures"/tools/hdbtool/*.txt
printf '1:1:call-chains.txt' >"$keys/spec-black"
printf '2:65536:grey_list.txt' >"$keys/spec-grey"
printf '1:12:9f2c4e1a7b3d5c60,8' >"$keys/key-text"

# module.ini as iniblend writes it (a merge of new defaults), plain and pretty.
ini=$fixtures/maintenance/iniblend
for style in compact pretty; do
    cp "$ini/module.ini" "$work/module.ini"
    flags=()
    [ "$style" = pretty ] && flags=(-pretty)
    "$iniblend" -update "${flags[@]}" -old "$ini/default.module.ini" -cur "$work/module.ini" \
        -new "$ini/new.module.ini" >/dev/null 2>&1
    cp "$work/module.ini" "$(seeds fuzz_settings_readers)/merged-$style.module.ini"
    cp "$work/module.ini" "$(seeds fuzz_maintenance_readers)/merged-$style.module.ini"
done
cp "$ini/default.module.ini" "$(seeds fuzz_settings_readers)"

# One list line per seed for the list-line parsers.
line_seeds "$(seeds rulepack_list_lines_fuzzer)" line "$fixtures"/rulepack/sources/*_list*

# Committed seeds (where no writer exists) and earlier crash inputs.
for dir in "$src"/tests/fuzz/seeds/* "$src"/tests/fuzz/regressions/*; do
    [ -d "$dir" ] || continue
    cp "$dir"/* "$(seeds "$(basename "$dir")")"
done
