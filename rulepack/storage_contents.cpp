/*
 * Fills the root record of a rule storage from the source files. load_all_sources runs the readers
 * in dependency order, lets them work on local maps and sets or on region records, and writes the
 * resulting headers and addresses into root slots. Rules and groups are read as two separate lists
 * and joined afterwards by link_rules_to_groups, while build_env_table either fills the name slots
 * or checks a table already there. Both of these end the process through rulepack_fail when
 * something does not fit.
 */
#include "rulepack/storage_contents.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "formats/storage_records.h"
#include "engine/text_helpers.h"
#include "rulepack/dictionary.h"
#include "rulepack/list_readers.h"
#include "rulepack/record_views.h"
#include "rulepack/rulepack_fail.h"
#include "engine/vexa_paths.h"
#include "rulepack/yaml_rules.h"
#include "rulepack/yaml_sections.h"
#include "shared-storage/storage_arena.h"
#include "shared-storage/string_map.h"

namespace {

// Clears one unbroken run of slots, so the slots meant must be neighbours: first 5 with count 3
// covers slots 5, 6 and 7.
void zero_slots(void* root, size_t first, size_t count) {
    memset(storage_field(root, storage_root_slot_offset(first)), 0, count * kStorageRootSlotSize);
}

}  // namespace

RuleSourcePaths rule_source_paths_default() {
    // The values are matched to fields by position, so this order must follow the declaration of
    // RuleSourcePaths.
    return RuleSourcePaths{VEXA_RCE_PATTERNS_LIST_FILE,   VEXA_BLACK_URLS_LIST_FILE,
                           VEXA_PARAMS_PATTERN_LIST_FILE, VEXA_RULES_YAML_FILE,
                           VEXA_EXCLUDE_FILES_LIST_FILE,  ""};
}

void load_all_sources(const RuleSourcePaths& paths, void* region, void* root) {
    // Readers that need the function-name map (params, danger, dictionary) come after it,
    // and the rules after fp_rules, whose entries their check_fp_list names.
    zero_slots(root, kRootSlotFunctionNameMap, kStrMapSlotCount);
    StrMap function_map{};
    read_yaml_preffix(paths.rules_yaml, &function_map, region, kYamlBuild);

    zero_slots(root, kRootSlotBlackUrlMap, kStrMapSlotCount + kRootReservedZeroSlotCount);
    StrMap black_urls{};
    read_black_urls(paths.black_urls, &black_urls, region);
    store_strmap(root, storage_root_slot_offset(kRootSlotBlackUrlMap), black_urls);

    read_params_patterns(paths.params_patterns, &function_map);
    storage_root_set_slot(root, kRootSlotRcePatternList,
                          reinterpret_cast<uint64_t>(read_rce_patterns(paths.rce_patterns, region)));
    read_yaml_danger(paths.rules_yaml, &function_map, kYamlBuild);
    // The slots receive a copy of the map header, so this waits until read_yaml_danger has run; a
    // later change to the local header would not show in the root.
    store_strmap(root, storage_root_slot_offset(kRootSlotFunctionNameMap), function_map);

    read_yaml_fp_rules(paths.rules_yaml, storage_field(root, storage_root_slot_offset(kRootSlotGlobalFpSet)),
                       region, kYamlBuild);
    void* first_rule = read_yaml_rules(paths.rules_yaml, region, nullptr, paths.suspicious_lists_dir);
    storage_root_set_slot(root, kRootSlotRuleList, reinterpret_cast<uint64_t>(first_rule));
    void* first_group = read_yaml_rules_group(paths.rules_yaml, region);
    storage_root_set_slot(root, kRootSlotGroupList, reinterpret_cast<uint64_t>(first_group));

    StrMap groups{};
    read_yaml_groups(paths.rules_yaml, &groups, region, kYamlBuild);
    store_strmap(root, storage_root_slot_offset(kRootSlotGroupsMap), groups);

    // One call clears two maps' worth of slots, for the dictionary and the letter map stored
    // below.
    zero_slots(root, kRootSlotDictionaryMap, 2 * kStrMapSlotCount);
    StrMap dictionary{};
    StrMap letters{};
    build_dictionary(&dictionary, &letters, &function_map, region);
    store_strmap(root, storage_root_slot_offset(kRootSlotDictionaryMap), dictionary);
    store_strmap(root, storage_root_slot_offset(kRootSlotLetterMap), letters);

    StrMap writeloggers{};
    read_yaml_writeloggers(paths.rules_yaml, &writeloggers, region, kYamlBuild);
    store_strmap(root, storage_root_slot_offset(kRootSlotWriteLoggerMap), writeloggers);

    int64_t signs = 0;
    read_yaml_signs(paths.rules_yaml, &signs, kYamlBuild);
    storage_set_i64(root, storage_root_slot_offset(kRootSlotRulesVersion), signs);

    build_env_table(region, root, kEnvTableBuild);
    // Needs both finished lists, since it walks them from their first records and adds cells to
    // the groups.
    link_rules_to_groups(first_rule, first_group, region);

    // Starts zeroed because read_exclude_files leaves the set untouched when the list is empty,
    // and the header is stored either way.
    SuffixSet exclusions{};
    read_exclude_files(paths.exclude_files, &exclusions, region);
    store_suffix_set(root, storage_root_slot_offset(kRootSlotExclusionSet), exclusions);
}

void link_rules_to_groups(void* first_rule, void* first_group, void* region) {
    // Each group id's groups in list order, and the last cell of each group: one pass over
    // the groups, then constant work per rule and cell.
    struct GroupTail {
        void* group;
        // Null as long as the group has no cell.
        void* last_cell;
    };
    std::vector<GroupTail> tails;
    std::unordered_map<int32_t, std::vector<size_t>> groups_of_id;
    for (void* group = first_group; group; group = storage_get_address(group, kGroupNextOffset)) {
        void* last = storage_get_address(group, kGroupRulesOffset);
        // Stops on the last cell rather than past it, so that cells a group already has are kept
        // and new ones go behind them.
        while (last) {
            void* next = storage_get_address(last, kGroupCellNextOffset);
            if (!next) break;
            last = next;
        }
        // Positions in tails are stored, not pointers, because tails may move its elements as it
        // grows. Groups with ids 1, 2, 1 give id 1 the positions 0 and 2.
        groups_of_id[storage_get_i32(group, kGroupIdOffset)].push_back(tails.size());
        tails.push_back({group, last});
    }
    for (void* rule = first_rule; rule; rule = storage_get_address(rule, kRuleNextOffset)) {
        int64_t id = storage_get_i64(rule, kRuleIdOffset);
        int32_t group_id = storage_get_i32(rule, kRuleGroupIdOffset);
        // Id 0 means the rule names no group, which is an error of its own, reported before the
        // lookup.
        if (group_id == 0)
            rulepack_fail("[0124] Something wrong in rule id %lu and group", (unsigned long)id);
        const auto found = groups_of_id.find(group_id);
        if (found == groups_of_id.end())
            rulepack_fail("[0126] Something wrong in rule id %lu and group %u does not exists",
                          (unsigned long)id, (unsigned)group_id);
        // Several groups may share an id, and the rule then gets a cell in each of them. A cell
        // holds the rule's address, not a copy of the rule. Rules are visited in list order and
        // cells appended, so a group lists its new rules in that same order.
        for (size_t position : found->second) {
            GroupTail& tail = tails[position];
            void* cell = brp_calloc(region, 1, (int32_t)kStorageGroupCellSize);
            if (!cell)
                rulepack_fail(
                    "[0125] Something wrong with rules-group creation generator. Not enough of memory");
            storage_set_address(cell, kGroupCellRuleOffset, rule);
            // The first cell hangs on the group record itself, later ones on the previous cell.
            if (tail.last_cell)
                storage_set_address(tail.last_cell, kGroupCellNextOffset, cell);
            else
                storage_set_address(tail.group, kGroupRulesOffset, cell);
            tail.last_cell = cell;
        }
    }
}

// The table is a hash without chaining: a name's slot is the table's first slot plus the CRC-8 of
// the name. Checking writes nothing to the root.
void build_env_table(void* region, void* root, EnvTableMode mode) {
    if (mode == kEnvTableBuild) zero_slots(root, kRootSlotEnvNameTable, kRootEnvNameSlotCount);
    for (const StorageEnvName& env : kStorageEnvNames) {
        size_t slot = kRootSlotEnvNameTable + crc8_nrsc5(env.name);
        const char* stored = reinterpret_cast<const char*>(storage_root_get_slot(root, slot));
        if (mode == kEnvTableCheck) {
            if (!stored) rulepack_fail("[0120] Something wrong on env table test can't find %s", env.name);
            // A filled slot alone proves little, since different names can have the same CRC-8, so
            // the text is compared too.
            if (strcmp(stored, env.name) != 0)
                rulepack_fail("[0121] Something wrong on env table test wrong value %s=>%s", env.name,
                              stored);
            continue;
        }
        // The slots were cleared at the start of a build, so a filled one means that two names
        // fall on the same slot. There is no second place for a name, so the build stops.
        if (stored)
            rulepack_fail("[0122] Something wrong on env table generation %s with %s", env.name, stored);
        char* copy = brp_strdup(region, env.name);
        if (!copy)
            rulepack_fail("[0123] Something wrong with mem alloc for env table for string %s", env.name);
        storage_root_set_slot(root, slot, reinterpret_cast<uint64_t>(copy));
    }
}
