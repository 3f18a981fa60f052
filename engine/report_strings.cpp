#include "engine/report_strings.h"

#include <cstring>

namespace {

struct ReportStringStack {
    char entries[kReportStringsMax][kReportStringSize];
    uint32_t count;
    uint32_t mark;
    uint32_t used;  // entries written since the last clear; those above are still zero
};

ReportStringStack g_stack;

int push_below(const char* text, uint32_t limit) {
    if (text == nullptr) return 0;
    if (g_stack.count >= limit) return -1;
    char* entry = g_stack.entries[g_stack.count];
    size_t n = strnlen(text, kReportStringSize - 1);
    memcpy(entry, text, n);
    entry[n] = '\0';
    ++g_stack.count;
    if (g_stack.count > g_stack.used) g_stack.used = g_stack.count;
    return 1;
}

}  // namespace

void report_strings_clear() {
    // Only the written entries need zeroing: the whole 400 KB stack at every request
    // start and end cost more than the rest of the module's request start together.
    memset(g_stack.entries, 0, uint64_t{g_stack.used} * kReportStringSize);
    g_stack.count = 0;
    g_stack.mark = 0;
    g_stack.used = 0;
}

int report_strings_push_fixed(const char* text) {
    return push_below(text, kReportStringsFixedMax);
}

int report_strings_push(const char* text) {
    return push_below(text, kReportStringsMax);
}

uint32_t report_strings_save() {
    return g_stack.mark = g_stack.count;
}

uint32_t report_strings_restore() {
    return g_stack.count = g_stack.mark;
}

uint32_t report_strings_saved_count() {
    return g_stack.mark;
}

uint32_t report_strings_count() {
    return g_stack.count;
}

const char* report_strings_get(int32_t i) {
    if (i < 0 || static_cast<uint32_t>(i) >= g_stack.count) return nullptr;
    return g_stack.entries[i];
}
