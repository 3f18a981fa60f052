// Call trace: one category letter per hooked call of the request, newest first, each
// followed by "|"; and the function categories of both rule formats.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kCallTraceBufferSize = 4096;
constexpr uint64_t kCallTraceMaxEntries = 512;

// Header fields and the text area in one 4,096-byte buffer. The text grows towards the
// front of the area; its terminator sits in the area's last byte after init and moves.
struct CallTrace {
    uint64_t repeat_limit;  // ticks that must pass before a repeat of the newest letter
    uint64_t entry_count;   // letters held, at most kCallTraceMaxEntries
    uint64_t repeat_ticks;  // ticks since the last push or suppressed repeat
    uint64_t text_length;   // characters plus terminator (1 for the empty trace)
    uint64_t text_start;    // index of the text's first character in `area`
    uint64_t capacity;      // bytes of `area` in use (buffer size minus this header)
    char area[kCallTraceBufferSize - 6 * sizeof(uint64_t)];
};
static_assert(sizeof(CallTrace) == kCallTraceBufferSize);
constexpr size_t kCallTraceHeaderSize = offsetof(CallTrace, area);

// Operations on a given trace (size: bytes of the whole buffer, at most 4,096).
void call_trace_init_buffer(CallTrace* trace, size_t size, uint64_t repeat_limit);
void call_trace_push_to(CallTrace* trace, char letter);
// A call that pushes no letter; every internal call of a request ticks.
inline void call_trace_tick_of(CallTrace* trace) {
    ++trace->repeat_ticks;
}
void call_trace_mark_newest_of(CallTrace* trace);
// Never null: an empty (or never begun) trace gives an empty text.
const char* call_trace_text_of(const CallTrace* trace);
uint64_t call_trace_length_of(const CallTrace* trace);

// The process's trace, reset by the module at every request start. Ticked on every
// internal call, so reachable without a call.
extern CallTrace g_call_trace;
void call_trace_init(void* buffer, size_t size, uint64_t repeat_limit);
void call_trace_begin(uint64_t repeat_limit);
void call_trace_push(char letter);
inline void call_trace_tick() {
    call_trace_tick_of(&g_call_trace);
}
void call_trace_mark_newest();
const char* call_trace_text();
// The same text for the matchers, which may upper-case its first letter in place; an
// empty trace gives a writable empty text, never a literal.
char* call_trace_writable_text();
uint64_t call_trace_length();

// Category record: trace letter, 'd' when the function has checks, flag digit.
constexpr size_t kCategoryRecordSize = 3;
constexpr uint64_t kRulesV2ArgCheckMask = 0x7de8;  // flag-word bits of the argument checks
constexpr uint32_t kCategoryFlagRcePatterns = 4;
constexpr uint32_t kCategoryFlagBlackUrls = 2;

// Older storage: the name's category from the function-name map into out; out, or null
// when the name has none or no older storage is loaded.
char* rules_func_category(const char* name, char* out);
int rules_func_category_flags(const char* category);
// `.rules.v2`: the category built from a function record.
char* rules_v2_func_category(const uint8_t* function_record, char* out);
// Bit 15 (database function) of the record's flag word; 0 for none.
int rules_v2_func_flag15(const uint8_t* function_record);

// Upper-cases *letter when the flags ask for an argument test that hits.
void rules_mark_trace_letter(char* letter, int flags);
// 1 when an argument of the call (length >= 2) matches a stored argument pattern
// (`StorageRcePattern` list); sets the internal-result flag for a log-only pattern.
int rules_args_match_rce(const void* first_pattern);
// 1 when the host of an argument (length >= 5) is a key of the map (a StrMap).
int rules_args_match_black_url(const void* host_map);

// Host part of a URL text, at most out_size - 1 characters, terminated.
void url_host_of(const char* text, char* out, size_t out_size);
