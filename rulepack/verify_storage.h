#pragma once
// The verification pass: a loaded storage compared with the sources in the current
// directory. It only reads the image. True when the storage passed; on a mismatch, false
// with the numbered text (and, for a map, its dump) in err for the command to print. The
// YAML readers it runs in check mode and the environment-table check still end the
// process themselves on a failure of their own.
#include "rulepack/rulepack_fail.h"
#include "rulepack/storage_contents.h"

// region_checks: the checks that need the builder's own reading of rules.yaml (set by
// mkbin, clear for the dump test).
bool verify_storage(void* image, bool region_checks, const RuleSourcePaths& paths, RulepackError* err);
