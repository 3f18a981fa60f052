#include "rulepack/dictionary.h"

#include <cstring>

#include "formats/mnemonic_table.h"
#include "rulepack/rulepack_fail.h"
#include "shared-storage/string_map.h"

void build_dictionary(StrMap* dictionary_map, StrMap* letter_map, const StrMap* function_map, void* region) {
    // Later rows overwrite earlier ones, so "exec" and "mail" keep their group ids.
    for (const MnemonicEntry* row = kMnemonicTable; row->used; ++row) {
        const int32_t id = row->id;
        if (brp_strmap_put(dictionary_map, row->name, &id, sizeof id, region) != 0)
            rulepack_fail("[0118] Something wrong on old format creation");
    }
    // Each letter names the first function of that letter in the map's iteration order.
    StrMapIter it = strmap_iter_begin();
    while (const char* name = strmap_iter_next(function_map, &it)) {
        const char* category = static_cast<const char*>(strmap_iter_value(&it));
        const char letter[2] = {category[0], 0};
        if (strmap_get(letter_map, letter)) continue;
        if (brp_strmap_put(letter_map, letter, name, strlen(name) + 1, region) != 0)
            rulepack_fail("[0119] Something wrong on old convert table");
    }
}
