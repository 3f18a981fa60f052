#include "rulepack/verify_storage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "formats/storage_records.h"
#include "engine/text_helpers.h"
#include "rulepack/list_lines.h"
#include "rulepack/list_readers.h"
#include "rulepack/record_views.h"
#include "rulepack/rulepack_fail.h"
#include "rulepack/yaml_sections.h"
#include "shared-storage/storage_arena.h"
#include "shared-storage/string_map.h"

namespace {

// A text that was never stored: a lookup must not answer for it.
constexpr const char* kProbeSuffix = "1______1";

std::string probe_of(const char* text) {
    return std::string(text) + kProbeSuffix;
}

[[noreturn]] void dump_map_and_fail(const char* line, const StrMap* map) {
    fprintf(stderr, "%s\n", line);
    StrMapIter it = strmap_iter_begin();
    while (const char* key = strmap_iter_next(map, &it))
        fprintf(stderr, "Array --%s-- --> --%s--\n", key, static_cast<const char*>(strmap_iter_value(&it)));
    fflush(stderr);
    exit(kRulepackExitFailure);
}

bool file_exists(const char* path) {
    FILE* file = fopen(path, "r");
    if (!file) return false;
    fclose(file);
    return true;
}

void check_set_entries(const char* path, const SuffixSet* set) {
    if (!file_exists(path)) return;
    suspicious_list_clear();
    read_suspicious_list(path);
    for (const SuspiciousEntry* entry = suspicious_list_first(); entry; entry = entry->next) {
        if (suffix_set_find(set, entry->text, strlen(entry->text)) < 0)
            rulepack_fail("[0130] Something wrong on finding of %s", entry->text);
        std::string probe = probe_of(entry->text);
        if (suffix_set_find(set, probe.c_str(), probe.size()) >= 0)
            rulepack_fail("[0131] Something wrong on finding of %s(should be absent)", probe.c_str());
    }
    suspicious_list_clear();
}

void check_black_urls(const char* path, const StrMap* map) {
    FILE* file = fopen(path, "r");
    if (!file) return;
    char line[kListLineSize];
    char key[kListLineSize];
    while (fgets(line, sizeof line, file)) {
        if (!black_url_key(line, key)) continue;
        if (!strmap_get(map, key))
            rulepack_fail("[0132] Something wrong on finding of %s, filename: '%s'", key, path);
        std::string probe = probe_of(key);
        if (strmap_get(map, probe.c_str()))
            rulepack_fail("[0133] Something wrong on finding of %s(should be absent), filename: '%s'",
                          probe.c_str(), path);
    }
    fclose(file);
}

// The builder lets a later line of a name replace the earlier flags, so each name is
// compared with the flags of its last line that names a list.
void check_params_patterns(const char* path, const StrMap* function_map) {
    FILE* file = fopen(path, "r");
    if (!file) return;
    char line[kListLineSize];
    char name[kListLineSize];
    uint32_t flags = 0;
    StrMap last_flags{};
    while (fgets(line, sizeof line, file)) {
        if (!params_line_parse(line, name, &flags) || flags == 0) continue;
        if (strmap_put(&last_flags, name, &flags, sizeof flags) != 0)
            rulepack_fail("[0134] Something wrong on params checking %s", name);
    }
    fclose(file);
    StrMapIter it = strmap_iter_begin();
    while (const char* key = strmap_iter_next(&last_flags, &it)) {
        uint32_t expected = 0;
        memcpy(&expected, strmap_iter_value(&it), sizeof expected);
        const char* category = static_cast<const char*>(strmap_get(function_map, key));
        if (!category) rulepack_fail("[0134] Something wrong on params checking %s", key);
        if (category[kCategoryListFlagsOffset] != (char)(kCategoryListFlagsBase + expected))
            rulepack_fail("[0135] Something wrong on params value checking %s", key);
    }
    strmap_free(&last_flags);
}

void check_rce_patterns(const char* path, const void* first_pattern) {
    FILE* file = fopen(path, "r");
    if (!file) return;
    char line[kListLineSize];
    while (fgets(line, sizeof line, file)) {
        char* trimmed = trim_dup(line);
        if (!trimmed) rulepack_fail("[0137] Something wrong on rce checking %s", line);
        if (trimmed[0] == 0) {
            free(trimmed);
            continue;
        }
        const char* first = strchr(trimmed, '|');
        if (!first) rulepack_fail("[0137] Something wrong on rce checking %s", line);
        const char* second = strchr(first + 1, '|');
        if (!second) rulepack_fail("[0138] Something wrong on rce checking %s", line);
        int32_t log_only = (second - first - 1 == 3 && memcmp(first + 1, "log", 3) == 0) ? 1 : 0;
        bool found = false;
        for (const void* pattern = first_pattern; pattern && !found;
             pattern = storage_get_address(pattern, kRcePatternNextOffset)) {
            const char* text = storage_get_text(pattern, kRcePatternTextOffset);
            found = text && strcmp(text, second + 1) == 0 &&
                    storage_get_i32(pattern, kRcePatternLogOnlyOffset) == log_only;
        }
        if (!found) rulepack_fail("[0139] Something wrong on rce checking %s", line);
        free(trimmed);
    }
    fclose(file);
}

void check_rules_in_groups(const void* first_rule, const void* first_group) {
    // Rule id -> the first two distinct group ids among the cells that hold a rule of that
    // id, in walk order (groups in list order, cells in list order). A rule of group g
    // passes when it has a cell and the first group id other than g is absent: that id is
    // the one the walk over every cell would report first.
    struct CellGroups {
        int32_t first;
        int32_t second;
        bool has_second;
    };
    std::unordered_map<int64_t, CellGroups> groups_of_rule;
    for (const void* group = first_group; group; group = storage_get_address(group, kGroupNextOffset)) {
        int32_t group_group_id = storage_get_i32(group, kGroupIdOffset);
        for (const void* cell = storage_get_address(group, kGroupRulesOffset); cell;
             cell = storage_get_address(cell, kGroupCellNextOffset)) {
            const void* member = storage_get_address(cell, kGroupCellRuleOffset);
            if (!member) continue;
            auto [entry, added] = groups_of_rule.try_emplace(storage_get_i64(member, kRuleIdOffset),
                                                             CellGroups{group_group_id, 0, false});
            if (!added && !entry->second.has_second && entry->second.first != group_group_id)
                entry->second = {entry->second.first, group_group_id, true};
        }
    }
    for (const void* rule = first_rule; rule; rule = storage_get_address(rule, kRuleNextOffset)) {
        int64_t id = storage_get_i64(rule, kRuleIdOffset);
        int32_t group_id = storage_get_i32(rule, kRuleGroupIdOffset);
        if (group_id == 0)
            rulepack_fail("[0127] Something wrong in rule id %lu and group", (unsigned long)id);
        const auto found = groups_of_rule.find(id);
        if (found == groups_of_rule.end())
            rulepack_fail("[0129] Something wrong in rule id %lu and group %u does not exists",
                          (unsigned long)id, (unsigned)group_id);
        const CellGroups& cells = found->second;
        const bool other = cells.first != group_id || cells.has_second;
        if (other)
            rulepack_fail("[0128] Something wrong in rule id %lu and group. Should be in %u but it is in %u",
                          (unsigned long)id, (unsigned)group_id,
                          (unsigned)(cells.first != group_id ? cells.first : cells.second));
    }
}

}  // namespace

void verify_storage(void* image, bool region_checks, const RuleSourcePaths& paths) {
    void* root = brp_get_pointer_with_number(image, kStorageRootPointerNumber);
    // A storage of another kind (a script list, a script's rules) has a smaller root.
    const uintptr_t start = reinterpret_cast<uintptr_t>(image);
    const uintptr_t at = reinterpret_cast<uintptr_t>(root);
    const uint64_t size = brp_get_region_size(image);
    if (!root || at < start || size < kStorageRootSize || at - start > size - kStorageRootSize)
        rulepack_fail("[0140] Something wrong on restore pointer test");

    SuffixSet exclusions = load_suffix_set(root, storage_root_slot_offset(kRootSlotExclusionSet));
    check_set_entries(paths.exclude_files, &exclusions);
    StrMap black_urls = load_strmap(root, storage_root_slot_offset(kRootSlotBlackUrlMap));
    check_black_urls(paths.black_urls, &black_urls);
    StrMap function_map = load_strmap(root, storage_root_slot_offset(kRootSlotFunctionNameMap));
    check_params_patterns(paths.params_patterns, &function_map);
    check_rce_patterns(paths.rce_patterns,
                       reinterpret_cast<const void*>(storage_root_get_slot(root, kRootSlotRcePatternList)));

    if (region_checks) {
        if (read_yaml_preffix(paths.rules_yaml, &function_map, image, kYamlCheck))
            dump_map_and_fail("[0141] Something wrong in STRING PREPARE", &function_map);
        StrMap groups = load_strmap(root, storage_root_slot_offset(kRootSlotGroupsMap));
        if (read_yaml_groups(paths.rules_yaml, &groups, image, kYamlCheck))
            dump_map_and_fail("[0142] Something wrong in STRING PREPARE", &groups);
        if (read_yaml_danger(paths.rules_yaml, &function_map, kYamlCheck))
            dump_map_and_fail("[0143] Something wrong in STRING DANGER PREPARE", &function_map);
        StrMap writeloggers = load_strmap(root, storage_root_slot_offset(kRootSlotWriteLoggerMap));
        if (read_yaml_writeloggers(paths.rules_yaml, &writeloggers, image, kYamlCheck)) {
            fprintf(stderr, "[0144] Something wrong in WRITELOGGERS PREPARE\n");
            StrMapIter it = strmap_iter_begin();
            while (const char* key = strmap_iter_next(&writeloggers, &it)) {
                int32_t value = 0;
                memcpy(&value, strmap_iter_value(&it), sizeof value);
                fprintf(stderr, "Array --%s-- --> --%d--\n", key, value);
            }
            fflush(stderr);
            exit(kRulepackExitFailure);
        }
        int64_t signs = storage_get_i64(root, storage_root_slot_offset(kRootSlotRulesVersion));
        if (read_yaml_signs(paths.rules_yaml, &signs, kYamlCheck))
            rulepack_fail("[0190] Something wrong in signs");
        read_yaml_fp_rules(paths.rules_yaml,
                           storage_field(root, storage_root_slot_offset(kRootSlotGlobalFpSet)), image,
                           kYamlCheck);
    }

    if (!strmap_get(&function_map, "system"))
        dump_map_and_fail("[0145] Something wrong in STRING PREPARE_exec", &function_map);
    if (!strmap_get(&function_map, "include"))
        dump_map_and_fail("[0146] Something wrong in STRING PREPARE_url", &function_map);
    if (!strmap_get(&function_map, "fopen"))
        dump_map_and_fail("[0147] Something wrong in STRING PREPARE_file", &function_map);

    yaml_scan_whole_file(paths.rules_yaml, "[0028] Failed to initialize parser!",
                         "[0029] Failed to open file!");
    yaml_scan_whole_file(paths.rules_yaml, "[0075] Failed to initialize parser!",
                         "[0076] Failed to open file!");

    build_env_table(image, root, kEnvTableCheck);
    check_rules_in_groups(reinterpret_cast<const void*>(storage_root_get_slot(root, kRootSlotRuleList)),
                          reinterpret_cast<const void*>(storage_root_get_slot(root, kRootSlotGroupList)));
}
