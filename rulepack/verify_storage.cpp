/*
 * Compares a loaded rule image with the text sources it was built from, by parsing each source
 * again and looking its entries up in the image. verify_storage first proves that the root lies
 * inside the region, since every later slot read depends on it, then goes through the sets, maps,
 * pattern list, YAML sections and rule groups. The check helpers return false at their first
 * mismatch with err filled. A list source that cannot be opened is passed over. The
 * suspicious-list reader works on one shared list, so it is cleared before each use.
 */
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

// For "a.php" the probe is "a.php1______1". Finding it would mean that the lookup answers for
// texts nobody stored.
std::string probe_of(const char* text) {
    return std::string(text) + kProbeSuffix;
}

// Returns false so that a caller can return it directly. The values are printed as text, so this
// fits only maps that hold zero-terminated strings; the writelogger map, which holds integers, is
// dumped by its own loop in verify_storage.
bool map_dump_error(RulepackError* err, const char* line, const StrMap* map) {
    rulepack_error(err, "%s", line);
    StrMapIter it = strmap_iter_begin();
    while (const char* key = strmap_iter_next(map, &it))
        rulepack_error_append_line(err, "Array --%s-- --> --%s--", key,
                                   static_cast<const char*>(strmap_iter_value(&it)));
    return false;
}

// Tests by opening for reading, so a file that is there but unreadable counts as absent, as it
// does in the other list checks.
bool file_exists(const char* path) {
    FILE* file = fopen(path, "r");
    if (!file) return false;
    fclose(file);
    return true;
}

// Checks both directions for each source entry: the text itself must be in the set and its probe
// must not. Extra entries in the set that no source line names are not noticed.
bool check_set_entries(const char* path, const SuffixSet* set, RulepackError* err) {
    if (!file_exists(path)) return true;
    // The list is shared with other readers; entries left by an earlier one would be looked up in
    // the wrong set.
    suspicious_list_clear();
    read_suspicious_list(path);
    for (const SuspiciousEntry* entry = suspicious_list_first(); entry; entry = entry->next) {
        if (suffix_set_find(set, entry->text, strlen(entry->text)) < 0)
            return rulepack_error(err, "[0130] Something wrong on finding of %s", entry->text);
        std::string probe = probe_of(entry->text);
        if (suffix_set_find(set, probe.c_str(), probe.size()) >= 0)
            return rulepack_error(err, "[0131] Something wrong on finding of %s(should be absent)",
                                  probe.c_str());
    }
    suspicious_list_clear();
    return true;
}

bool check_black_urls(const char* path, const StrMap* map, RulepackError* err) {
    FILE* file = fopen(path, "r");
    if (!file) return true;
    char line[kListLineSize];
    char key[kListLineSize];
    while (fgets(line, sizeof line, file)) {
        if (!black_url_key(line, key)) continue;
        // rulepack_error returns false, so each || both records the message and clears ok. The
        // probe test runs only while ok is still true, which keeps the first message from being
        // replaced.
        bool ok = strmap_get(map, key) != nullptr ||
                  rulepack_error(err, "[0132] Something wrong on finding of %s, filename: '%s'", key, path);
        std::string probe = probe_of(key);
        ok = ok &&
             (strmap_get(map, probe.c_str()) == nullptr ||
              rulepack_error(err, "[0133] Something wrong on finding of %s(should be absent), filename: '%s'",
                             probe.c_str(), path));
        if (!ok) {
            fclose(file);
            return false;
        }
    }
    fclose(file);
    return true;
}

// The builder lets a later line of a name replace the earlier flags, so each name is
// compared with the flags of its last line that names a list.
bool check_params_patterns(const char* path, const StrMap* function_map, RulepackError* err) {
    FILE* file = fopen(path, "r");
    if (!file) return true;
    char line[kListLineSize];
    char name[kListLineSize];
    uint32_t flags = 0;
    StrMap last_flags{};
    while (fgets(line, sizeof line, file)) {
        // Lines with no list flags are left out here, so they neither require an entry in the
        // function map nor override an earlier line of the same name.
        if (!params_line_parse(line, name, &flags) || flags == 0) continue;
        // If a name comes first with flags 1 and later with flags 2, last_flags ends up holding 2,
        // and only that value is compared below.
        if (strmap_put(&last_flags, name, &flags, sizeof flags) != 0) {
            fclose(file);
            strmap_free(&last_flags);
            return rulepack_error(err, "[0134] Something wrong on params checking %s", name);
        }
    }
    fclose(file);
    bool ok = true;
    StrMapIter it = strmap_iter_begin();
    const char* key = nullptr;
    while (ok && (key = strmap_iter_next(&last_flags, &it)) != nullptr) {
        uint32_t expected = load_le_u32(strmap_iter_value(&it));
        const char* category = static_cast<const char*>(strmap_get(function_map, key));
        // The flags are stored as one character inside the category text, at a fixed offset: flags
        // 3 must appear there as kCategoryListFlagsBase + 3. A name missing from the map and a
        // name with other flags get different message numbers.
        if (!category)
            ok = rulepack_error(err, "[0134] Something wrong on params checking %s", key);
        else if (category[kCategoryListFlagsOffset] != (char)(kCategoryListFlagsBase + expected))
            ok = rulepack_error(err, "[0135] Something wrong on params value checking %s", key);
    }
    strmap_free(&last_flags);
    return ok;
}

// Each non-blank line has three fields split by '|', and some record in the stored list must carry
// both its text and its log flag. The search starts from the head of the list for every line, so
// the order of the records does not matter.
bool check_rce_patterns(const char* path, const void* first_pattern, RulepackError* err) {
    FILE* file = fopen(path, "r");
    if (!file) return true;
    char line[kListLineSize];
    bool ok = true;
    while (ok && fgets(line, sizeof line, file)) {
        // trim_dup returns a heap copy, which each way out of the loop body has to free. The
        // messages print the untrimmed line, so they do not depend on the copy.
        char* trimmed = trim_dup(line);
        if (!trimmed) {
            ok = rulepack_error(err, "[0137] Something wrong on rce checking %s", line);
            break;
        }
        if (trimmed[0] == 0) {
            free(trimmed);
            continue;
        }
        // Only the first two bars separate fields; later ones belong to the expression, so
        // "a||b|c" yields the text "b|c".
        const char* first = strchr(trimmed, '|');
        const char* second = first ? strchr(first + 1, '|') : nullptr;
        if (!first || !second) {
            ok = rulepack_error(err,
                                first ? "[0138] Something wrong on rce checking %s"
                                      : "[0137] Something wrong on rce checking %s",
                                line);
            free(trimmed);
            break;
        }
        // For "a|log|b" the bars are at 1 and 5: 5 - 1 - 1 = 3 characters that spell "log", so
        // log_only is 1. An empty or different middle field gives 0.
        int32_t log_only = (second - first - 1 == 3 && memcmp(first + 1, "log", 3) == 0) ? 1 : 0;
        bool found = false;
        for (const void* pattern = first_pattern; pattern && !found;
             pattern = storage_get_address(pattern, kRcePatternNextOffset)) {
            // Text and flag must agree in the same record. One expression stored twice, once as
            // log only and once not, therefore satisfies a line of either sort.
            const char* text = storage_get_text(pattern, kRcePatternTextOffset);
            found = text && strcmp(text, second + 1) == 0 &&
                    storage_get_i32(pattern, kRcePatternLogOnlyOffset) == log_only;
        }
        if (!found) ok = rulepack_error(err, "[0139] Something wrong on rce checking %s", line);
        free(trimmed);
    }
    fclose(file);
    return ok;
}

bool check_rules_in_groups(const void* first_rule, const void* first_group, RulepackError* err) {
    // Rule id -> the first two distinct group ids among the cells that hold a rule of that
    // id, in walk order (groups in list order, cells in list order). A rule of group g
    // passes when it has a cell and the first group id other than g is absent: that id is
    // the one the walk over every cell would report first.
    struct CellGroups {
        int32_t first;
        int32_t second;
        bool has_second;
    };
    // Collecting the cells once and then visiting the rules replaces a walk over all cells for
    // every rule. The key is the rule id, not the record's address, so rules that share an id pool
    // their cells and pass only if they also share a group id.
    std::unordered_map<int64_t, CellGroups> groups_of_rule;
    for (const void* group = first_group; group; group = storage_get_address(group, kGroupNextOffset)) {
        int32_t group_group_id = storage_get_i32(group, kGroupIdOffset);
        for (const void* cell = storage_get_address(group, kGroupRulesOffset); cell;
             cell = storage_get_address(cell, kGroupCellNextOffset)) {
            const void* member = storage_get_address(cell, kGroupCellRuleOffset);
            if (!member) continue;
            // try_emplace leaves an existing entry alone, so first stays the group that was met
            // first. Further cells in that same group change nothing, and once second is set it
            // stays too.
            auto [entry, added] = groups_of_rule.try_emplace(storage_get_i64(member, kRuleIdOffset),
                                                             CellGroups{group_group_id, 0, false});
            if (!added && !entry->second.has_second && entry->second.first != group_group_id)
                entry->second = {entry->second.first, group_group_id, true};
        }
    }
    for (const void* rule = first_rule; rule; rule = storage_get_address(rule, kRuleNextOffset)) {
        int64_t id = storage_get_i64(rule, kRuleIdOffset);
        int32_t group_id = storage_get_i32(rule, kRuleGroupIdOffset);
        // 0 is what a working rule starts with, so it also stands for a rule whose source gave no
        // group_id.
        if (group_id == 0)
            return rulepack_error(err, "[0127] Something wrong in rule id %lu and group", (unsigned long)id);
        const auto found = groups_of_rule.find(id);
        if (found == groups_of_rule.end())
            return rulepack_error(err, "[0129] Something wrong in rule id %lu and group %u does not exists",
                                  (unsigned long)id, (unsigned)group_id);
        const CellGroups& cells = found->second;
        // Take a rule whose cells lie in groups 2, 2, 5 and 9: first is 2 and second is 5. With
        // group id 2 it fails and the message names 5; with group id 3 it fails and names 2. It
        // would pass only if 2 were the sole group.
        const bool other = cells.first != group_id || cells.has_second;
        if (other)
            return rulepack_error(
                err, "[0128] Something wrong in rule id %lu and group. Should be in %u but it is in %u",
                (unsigned long)id, (unsigned)group_id,
                (unsigned)(cells.first != group_id ? cells.first : cells.second));
    }
    return true;
}

}  // namespace

bool verify_storage(void* image, bool region_checks, const RuleSourcePaths& paths, RulepackError* err) {
    void* root = brp_get_pointer_with_number(image, kStorageRootPointerNumber);
    // A storage of another kind (a script list, a script's rules) has a smaller root.
    const uintptr_t start = reinterpret_cast<uintptr_t>(image);
    const uintptr_t at = reinterpret_cast<uintptr_t>(root);
    const uint64_t size = brp_get_region_size(image);
    // The order of these tests matters because the numbers are unsigned: at - start and size -
    // kStorageRootSize are reached only when neither can wrap. With a region of 5000 bytes and a
    // root of, say, 3000, the root may begin at most 2000 bytes in.
    if (!root || at < start || size < kStorageRootSize || at - start > size - kStorageRootSize)
        return rulepack_error(err, "[0140] Something wrong on restore pointer test");

    SuffixSet exclusions = load_suffix_set(root, storage_root_slot_offset(kRootSlotExclusionSet));
    if (!check_set_entries(paths.exclude_files, &exclusions, err)) return false;
    StrMap black_urls = load_strmap(root, storage_root_slot_offset(kRootSlotBlackUrlMap));
    if (!check_black_urls(paths.black_urls, &black_urls, err)) return false;
    StrMap function_map = load_strmap(root, storage_root_slot_offset(kRootSlotFunctionNameMap));
    if (!check_params_patterns(paths.params_patterns, &function_map, err)) return false;
    if (!check_rce_patterns(
            paths.rce_patterns,
            reinterpret_cast<const void*>(storage_root_get_slot(root, kRootSlotRcePatternList)), err))
        return false;

    // The readers tested by an if in this block report a mismatch with a non-zero result, the
    // reverse of the check helpers above. The function map is used for two sections, the prefixes
    // and the danger list, and has to agree with both.
    if (region_checks) {
        if (read_yaml_preffix(paths.rules_yaml, &function_map, image, kYamlCheck))
            return map_dump_error(err, "[0141] Something wrong in STRING PREPARE", &function_map);
        StrMap groups = load_strmap(root, storage_root_slot_offset(kRootSlotGroupsMap));
        if (read_yaml_groups(paths.rules_yaml, &groups, image, kYamlCheck))
            return map_dump_error(err, "[0142] Something wrong in STRING PREPARE", &groups);
        if (read_yaml_danger(paths.rules_yaml, &function_map, kYamlCheck))
            return map_dump_error(err, "[0143] Something wrong in STRING DANGER PREPARE", &function_map);
        StrMap writeloggers = load_strmap(root, storage_root_slot_offset(kRootSlotWriteLoggerMap));
        if (read_yaml_writeloggers(paths.rules_yaml, &writeloggers, image, kYamlCheck)) {
            // The values here are 32-bit integers, so map_dump_error, which prints values as
            // strings, cannot be used.
            rulepack_error(err, "[0144] Something wrong in WRITELOGGERS PREPARE");
            StrMapIter it = strmap_iter_begin();
            while (const char* key = strmap_iter_next(&writeloggers, &it))
                rulepack_error_append_line(err, "Array --%s-- --> --%d--", key,
                                           load_le_i32(strmap_iter_value(&it)));
            return false;
        }
        // The reader gets the address of a local copy of the version, so the image's own slot is
        // out of its reach.
        int64_t signs = storage_get_i64(root, storage_root_slot_offset(kRootSlotRulesVersion));
        if (read_yaml_signs(paths.rules_yaml, &signs, kYamlCheck))
            return rulepack_error(err, "[0190] Something wrong in signs");
        read_yaml_fp_rules(paths.rules_yaml,
                           storage_field(root, storage_root_slot_offset(kRootSlotGlobalFpSet)), image,
                           kYamlCheck);
    }

    // These three names must be present whether or not region_checks is set, so the dump test,
    // which skips the YAML comparison above, still notices a function map that lacks them.
    if (!strmap_get(&function_map, "system"))
        return map_dump_error(err, "[0145] Something wrong in STRING PREPARE_exec", &function_map);
    if (!strmap_get(&function_map, "include"))
        return map_dump_error(err, "[0146] Something wrong in STRING PREPARE_url", &function_map);
    if (!strmap_get(&function_map, "fopen"))
        return map_dump_error(err, "[0147] Something wrong in STRING PREPARE_file", &function_map);

    // Both scans read the same file and differ only in their message numbers, which tell which of
    // the two passes failed.
    yaml_scan_whole_file(paths.rules_yaml, "[0028] Failed to initialize parser!",
                         "[0029] Failed to open file!");
    yaml_scan_whole_file(paths.rules_yaml, "[0075] Failed to initialize parser!",
                         "[0076] Failed to open file!");

    build_env_table(image, root, kEnvTableCheck);
    // The slots hold plain addresses of the list heads. An empty rule list passes, as there is no
    // rule to miss a cell.
    return check_rules_in_groups(
        reinterpret_cast<const void*>(storage_root_get_slot(root, kRootSlotRuleList)),
        reinterpret_cast<const void*>(storage_root_get_slot(root, kRootSlotGroupList)), err);
}
