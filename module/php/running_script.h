// What the script runs at this moment, as the hooks and the write guard ask it.
#pragma once

// Include kinds of the engine's include-or-eval operation.
enum IncludeKind {
    kIncludeKindNone = -1,
    kIncludeKindEval = 1,
    kIncludeKindInclude = 2,
    kIncludeKindIncludeOnce = 4,
    kIncludeKindRequire = 8,
    kIncludeKindRequireOnce = 16,
};

// The include kind of the current operation, or -1 when it is no include or eval.
int current_include_kind();
// "eval", "include", ..., "Class::function", "main" or "Unknown": at most 255 characters.
const char* active_function_text();
