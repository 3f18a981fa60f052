#pragma once
// The verification pass: a loaded storage compared with the sources in the current
// directory. Any mismatch prints its numbered line and ends the process with status -1; a
// return means the storage passed. It only reads the image.
#include "rulepack/storage_contents.h"

// region_checks: the checks that need the builder's own reading of rules.yaml (set by
// mkbin, clear for the dump test).
void verify_storage(void* image, bool region_checks, const RuleSourcePaths& paths);
