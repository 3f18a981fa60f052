/*
 * Records the hooked calls of a request as letters, finds the category of a function, and
 * upper-cases a letter when the call's arguments hit a stored pattern or host. Each push writes in
 * front of the existing text, so the newest letter comes first and the rest stays put until the
 * front of the area is reached. Categories come from the function-name map or from a `.rules.v2`
 * record. call_trace_begin has to run before pushes to g_call_trace take effect, and the argument
 * slots must be filled before rules_mark_trace_letter is called.
 */
#include "engine/call_trace.h"

#include <cstring>

#include <pcre.h>

#include "engine/call_args.h"
#include "engine/current_script.h"
#include "engine/rules_load.h"
#include "engine/rules_v2_view.h"
#include "engine/text_helpers.h"
#include "formats/storage_records.h"
#include "shared-storage/string_map.h"

CallTrace g_call_trace;

namespace {

constexpr int kPcreOvectorSize = 30;
constexpr size_t kHostBufferSize = 256;
constexpr int32_t kRceMinArgLength = 2;
constexpr int32_t kBlackUrlMinArgLength = 5;

}  // namespace

void call_trace_init_buffer(CallTrace* trace, size_t size, uint64_t repeat_limit) {
    if (size > sizeof(CallTrace)) size = sizeof(CallTrace);
    trace->repeat_limit = repeat_limit;
    trace->entry_count = 0;
    trace->repeat_ticks = 0;
    // A full 4096-byte buffer less the 48-byte header leaves a capacity of 4048, so the terminator
    // starts at index 4047. The header fields are written whatever the size, so the buffer must at
    // least hold them.
    trace->capacity = size > kCallTraceHeaderSize ? size - kCallTraceHeaderSize : 0;
    if (trace->capacity == 0) {
        trace->text_length = 0;
        trace->text_start = 0;
        return;
    }
    trace->text_start = trace->capacity - 1;
    trace->area[trace->text_start] = '\0';
    trace->text_length = 1;
}

void call_trace_push_to(CallTrace* trace, char letter) {
    // A letter, its separator and the terminator need three bytes. This also ignores pushes to a
    // trace that was never begun, whose capacity is 0.
    if (trace->capacity < 3) return;
    // A repeat within the limit is dropped but restarts the wait; a limit of 0 stores every
    // repeat. The comparison is case-sensitive, so a newest letter already marked upper-case does
    // not hold back its lower-case form.
    if (letter == trace->area[trace->text_start] && trace->repeat_ticks < trace->repeat_limit) {
        trace->repeat_ticks = 0;
        return;
    }
    if (trace->entry_count >= kCallTraceMaxEntries) {
        // Drop the oldest letter and its separator: the terminator takes the letter's place.
        trace->text_length -= 2;
        trace->area[trace->text_start + trace->text_length - 1] = '\0';
    } else {
        ++trace->entry_count;
    }
    // Without two free bytes in front, the text first moves to the end of the area. In a full-size
    // buffer, 2023 stored letters bring text_start from 4047 down to 1; the next push then moves
    // the 1023 bytes still held to index 3025. The ranges can overlap in smaller buffers, hence
    // memmove.
    if (trace->text_start < 2) {
        uint64_t to = trace->capacity - trace->text_length;
        std::memmove(trace->area + to, trace->area + trace->text_start, trace->text_length);
        trace->text_start = to;
    }
    trace->repeat_ticks = 0;
    trace->text_start -= 2;
    trace->area[trace->text_start] = letter;
    trace->area[trace->text_start + 1] = '|';
    trace->text_length += 2;
}

void call_trace_mark_newest_of(CallTrace* trace) {
    if (trace->text_length == 0) return;
    char* first = &trace->area[trace->text_start];
    *first = ascii_upper(*first);
}

const char* call_trace_text_of(const CallTrace* trace) {
    // Hyperscan refuses a null text, so a trace that was never begun still scans as "".
    if (trace->capacity == 0 || trace->text_length == 0) return "";
    return &trace->area[trace->text_start];
}

uint64_t call_trace_length_of(const CallTrace* trace) {
    return trace->text_length == 0 ? 0 : trace->text_length - 1;
}

void call_trace_init(void* buffer, size_t size, uint64_t repeat_limit) {
    call_trace_init_buffer(static_cast<CallTrace*>(buffer), size, repeat_limit);
}
void call_trace_begin(uint64_t repeat_limit) {
    call_trace_init_buffer(&g_call_trace, sizeof g_call_trace, repeat_limit);
}
void call_trace_push(char letter) {
    call_trace_push_to(&g_call_trace, letter);
}
void call_trace_mark_newest() {
    call_trace_mark_newest_of(&g_call_trace);
}
const char* call_trace_text() {
    return call_trace_text_of(&g_call_trace);
}
char* call_trace_writable_text() {
    static char empty[1];
    if (g_call_trace.capacity == 0 || g_call_trace.text_length == 0) {
        // Cleared on each use, because a matcher may have written to this shared byte.
        empty[0] = '\0';
        return empty;
    }
    return &g_call_trace.area[g_call_trace.text_start];
}
uint64_t call_trace_length() {
    return call_trace_length_of(&g_call_trace);
}

char* rules_func_category(const char* name, char* out) {
    const StrMap* map = rules_function_name_map();
    if (map == nullptr || name == nullptr) return nullptr;
    const void* value = strmap_get(const_cast<StrMap*>(map), name);
    if (value == nullptr) return nullptr;
    // Copies exactly three bytes and adds no terminator, so out must not be read as a C string.
    std::memcpy(out, value, kCategoryRecordSize);
    return out;
}

int rules_func_category_flags(const char* category) {
    return category[kCategoryListFlagsOffset] - kCategoryListFlagsBase;
}

char* rules_v2_func_category(const uint8_t* function_record, char* out) {
    uint64_t extra = rules_v2_function_extra(function_record);
    out[0] = static_cast<char>(rules_v2_function_letter(function_record));
    out[1] = extra != 0 ? kCategoryDangerMark : '0';
    // Bit 0 and the group of argument-check bits count one each, and the sum is scaled by 16: the
    // third byte is '0' (48) for neither, 64 for one and 80 for both.
    int high = static_cast<int>(extra & 1) + ((extra & kRulesV2ArgCheckMask) != 0 ? 1 : 0);
    out[2] = static_cast<char>('0' + 16 * high);
    return out;
}

int rules_v2_func_flag15(const uint8_t* function_record) {
    if (function_record == nullptr) return 0;
    return static_cast<int>((rules_v2_function_extra(function_record) >> RULES_V2_FN_FLAG_DB_GROUP) & 1);
}

void rules_mark_trace_letter(char* letter, int flags) {
    if (flags == 0) return;
    bool hit = false;
    // The pattern test goes first and a hit skips the host test. It can also set the
    // internal-result flag, so this call may change more than the letter.
    if ((flags & kCategoryFlagRcePatterns) != 0) hit = rules_args_match_rce(rules_rce_pattern_list()) == 1;
    if (!hit && (flags & kCategoryFlagBlackUrls) != 0) {
        hit = rules_args_match_black_url(rules_url_host_map()) == 1;
    }
    if (hit) *letter = ascii_upper(*letter);
}

int rules_args_match_rce(const void* first_pattern) {
    if (call_arg_count() == 0 || first_pattern == nullptr) return 0;
    int32_t index = 0;
    int32_t length = 0;
    for (const char* arg = call_arg_next(&index, &length); arg != nullptr;
         arg = call_arg_next(&index, &length)) {
        if (length < kRceMinArgLength) continue;
        // Each argument is tried against the whole list before the next argument, and the first
        // hit ends both loops. Links and code are read through storage_get_address, not as plain
        // pointers.
        for (const void* p = first_pattern; p != nullptr; p = storage_get_address(p, kRcePatternNextOffset)) {
            if (storage_get_i32(p, kRcePatternStatusOffset) <= 0) continue;
            const pcre* code = static_cast<const pcre*>(storage_get_address(p, kRcePatternCodeOffset));
            if (code == nullptr) continue;
            pcre_extra extra{};
            pcre_extra* extra_ptr = nullptr;
            // Study data is optional: without it PCRE gets a null extra block and matches the same
            // way, only without the precomputed help.
            if (storage_get_u64(p, kRcePatternStudySizeOffset) > 0) {
                extra.flags = PCRE_EXTRA_STUDY_DATA;
                extra.study_data = storage_get_address(p, kRcePatternStudyOffset);
                extra_ptr = &extra;
            }
            int ovector[kPcreOvectorSize];
            // PCRE_ANCHORED makes the pattern match from the argument's first byte; text further
            // in does not count unless the pattern itself allows for what comes before it.
            int rc = pcre_exec(code, extra_ptr, arg, length, 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE,
                               ovector, kPcreOvectorSize);
            if (rc > 0) {
                if (storage_get_i32(p, kRcePatternLogOnlyOffset) == 1) rules_internal_flag_set();
                return 1;
            }
        }
    }
    return 0;
}

int rules_args_match_black_url(const void* host_map) {
    if (call_arg_count() == 0 || host_map == nullptr) return 0;
    StrMap map;
    // The lookup works on a local copy of the StrMap struct, so a field it sets there does not
    // change the caller's const map.
    std::memcpy(&map, host_map, sizeof map);
    int32_t index = 0;
    int32_t length = 0;
    for (const char* arg = call_arg_next(&index, &length); arg != nullptr;
         arg = call_arg_next(&index, &length)) {
        if (length < kBlackUrlMinArgLength) continue;
        char host[kHostBufferSize];
        url_host_of(arg, host, sizeof host);
        if (strmap_get(&map, host) != nullptr) return 1;
    }
    return 0;
}

void url_host_of(const char* text, char* out, size_t out_size) {
    if (out_size == 0) return;
    size_t room = out_size - 1;
    auto copy = [&](const char* from, size_t n) {
        if (n > room) n = room;
        std::memcpy(out, from, n);
        out[n] = '\0';
    };
    size_t len = std::strlen(text);
    if (len == 0) {
        out[0] = '\0';
        return;
    }
    if (len <= 3) {
        copy(text, len);
        return;
    }
    const char* host = text;
    if (const char* scheme_end = std::strstr(text, "://")) host = scheme_end + 3;
    size_t rest = std::strlen(host);
    if (rest <= 3) {
        copy(host, rest);
        return;
    }
    if (std::strncmp(host, "www.", 4) == 0) host += 4;
    copy(host, std::strcspn(host, ":/"));
}
