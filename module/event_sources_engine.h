// The engine's call context, timing tables and process counters as event sources.
#pragma once

#include "module/event_sources.h"

// Report strings, server variables, argument slots, current script, timing and counters
// come from the engine; the rule-set facts (database format, observer, hash database,
// signature count) and the SQL capture stay null until the module sets them.
event_sources event_sources_from_engine();
