// mnemolist: prints the built-in mnemonic table in dictdump's listing layout, so the
// compiled-in ids can be compared with the names of a rule storage.
#include <cstdio>

#include "formats/mnemonic_table.h"

int main() {
    printf("Dictionary ver: %d\n", (int)kDictionaryVersion);
    printf("ID\tMnemo\n");
    for (const MnemonicEntry* row = kMnemonicTable; row->used; ++row)
        printf("%u\t%s\n", (unsigned)row->id, row->name);
    return 0;
}
