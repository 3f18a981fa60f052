#pragma once
// The built-in dictionary of a storage: the mnemonic table as a name -> id map, and the
// category letters of the hooked functions as a letter -> function name map.
#include "rulepack/rulepack_fail.h"

struct StrMap;

// Both maps must be zeroed by the caller. False, with err filled, when the region is full.
bool build_dictionary(StrMap* dictionary_map, StrMap* letter_map, const StrMap* function_map, void* region,
                      RulepackError* err);
