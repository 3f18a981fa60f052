#pragma once
// The built-in mnemonic table of the older rule format: one-byte ids of the hooked PHP
// functions, pseudo-operations, verdicts and function groups. rulepack turns it into the
// storage's dictionary map; mnemolist prints it. Both link this one copy.
#include <cstdint>

enum { kMnemonicNameSize = 512, kMnemonicRowCount = 59, kDictionaryVersion = 3 };

struct MnemonicEntry {
    uint8_t used;  // 1 for every row; the terminating row is all zero
    uint8_t id;
    char name[kMnemonicNameSize];
};
static_assert(sizeof(MnemonicEntry) == 514, "MnemonicEntry is a 514-byte row");

// 59 rows in their fixed order, then one all-zero row; readers stop at used == 0.
extern const MnemonicEntry kMnemonicTable[kMnemonicRowCount + 1];
