// dictdump: prints the name tables of the rule storage that the module would load: the
// category letters with their mnemonic names (default), the hooked functions with their
// letters (-f), or the enabled rule groups (-g).
#include <cstdio>
#include <cstring>

#include "engine/rules_load.h"
#include "formats/storage_records.h"
#include "shared-storage/string_map.h"

namespace {

enum { kDictionaryVersion = 3, kExitNoRules = 1 };

StrMap map_at(const void* root, size_t slot) {
    StrMap map;
    memcpy(&map, storage_field(root, storage_root_slot_offset(slot)), sizeof map);
    return map;
}

// Each category letter once, named by the groups map or else by its first function.
void rules_print_mnemonics(const void* root) {
    StrMap functions = map_at(root, kRootSlotFunctionNameMap);
    StrMap groups = map_at(root, kRootSlotGroupsMap);
    bool printed[256] = {false};
    StrMapIter it = strmap_iter_begin();
    while (const char* name = strmap_iter_next(&functions, &it)) {
        unsigned char letter = static_cast<const unsigned char*>(strmap_iter_value(&it))[0];
        if (printed[letter]) continue;
        printed[letter] = true;
        const char key[2] = {(char)letter, 0};
        const char* group_name = static_cast<const char*>(strmap_get(&groups, key));
        printf("%c\t%s\n", letter, group_name ? group_name : name);
    }
}

void rules_print_functions(const void* root) {
    StrMap functions = map_at(root, kRootSlotFunctionNameMap);
    StrMap groups = map_at(root, kRootSlotGroupsMap);
    StrMapIter it = strmap_iter_begin();
    while (const char* name = strmap_iter_next(&functions, &it))
        printf("%c\t%s\n", static_cast<const char*>(strmap_iter_value(&it))[0], name);
    it = strmap_iter_begin();
    while (const char* key = strmap_iter_next(&groups, &it)) {
        const char* group_name = static_cast<const char*>(strmap_iter_value(&it));
        if (!strmap_get(&functions, group_name)) printf("%c\t%s\n", key[0], group_name);
    }
}

void rules_print_groups(const void* root) {
    const void* group = reinterpret_cast<const void*>(storage_root_get_slot(root, kRootSlotGroupList));
    for (; group; group = storage_get_address(group, kGroupNextOffset)) {
        if (!storage_get_i32(group, kGroupEnabledOffset)) continue;
        const char* name = storage_get_text(group, kGroupNameOffset);
        printf("%d\t%s\n", storage_get_i32(group, kGroupIdOffset), name ? name : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (rules_load(nullptr) != 0) {
        fprintf(stderr, "Error: reading of binary file\n");
        return kExitNoRules;
    }
    // The newer rule database has no older name tables: only the headers are printed.
    const void* root = rules_v2_active() ? nullptr : rules_storage_root();
    const char* option = argc > 1 ? argv[1] : "";
    printf("Dictionary ver: %d\n", (int)kDictionaryVersion);
    if (strncmp(option, "-g", 2) == 0) {
        printf("ID\tGroupName\n");
        if (root) rules_print_groups(root);
    } else if (strncmp(option, "-f", 2) == 0) {
        printf("ID\tFuncName\n");
        if (root) rules_print_functions(root);
    } else {
        printf("ID\tMnemo\n");
        if (root) rules_print_mnemonics(root);
    }
    rules_unload();
    return 0;
}
