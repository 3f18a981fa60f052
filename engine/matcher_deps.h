#pragma once
// What the matchers need from their neighbours, in one place: the call context, the
// predicates, timing, white lists, per-script rules and the loaded rule set.
#include "engine/admin_regex.h"
#include "engine/call_args.h"
#include "engine/call_trace.h"
#include "engine/current_script.h"
#include "engine/dangerlist_check.h"
#include "engine/path_text.h"
#include "engine/rules_load.h"
#include "engine/rules_v2_view.h"
#include "engine/rules_whitelist.h"
#include "engine/script_rules.h"
#include "engine/suffix_set.h"
#include "engine/timing.h"
#include "shared-storage/string_map.h"
