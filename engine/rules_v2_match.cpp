/*
 * Decides a whole set of rules at once by collecting condition bits and comparing them with each
 * rule's mask. The bits start from the file's initial bitmap and the function record; Hyperscan
 * scans and built-in predicates then change them, and exceptions clear some again. The first
 * listed rule whose needed bits are all present wins. If none wins and the false-positive bit is
 * still set, the per-script rules of the older matcher are tried. Request start uses the same scan
 * with its own function record, and the older internal rules stand in when no file is loaded.
 */
#include "engine/rules_v2_match.h"

#include <pcre.h>

#include <cstring>

#include "engine/matcher_deps.h"
#include "engine/rules_call_predicates.h"
#include "engine/rules_v1_match.h"

namespace {

constexpr int kOvectorSize = 30;
constexpr int kConfirmOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kMinArgLengthForLists = 5;  // exclusion and black-list scans
constexpr int kMinScriptLengthForExclusion = 5;
constexpr size_t kHostBufferSize = 256;

// The count is in 64-bit words, not bits. Words past it are left uninitialised, so access must
// stay within the count.
struct BitSet {
    uint64_t words[kRulesV2MaxBitWords];
    int32_t count;
};

// Bit numbers can come from the rule file, so one outside the set is ignored on writing and reads
// as 0. With a count of 2 the valid bits are 0 to 127; bit 70 is bit 6 of word 1.
bool bit_in_range(const BitSet& bits, int64_t b) {
    return b >= 0 && b < static_cast<int64_t>(bits.count) * 64;
}
void bit_set(BitSet& bits, int64_t b) {
    if (bit_in_range(bits, b)) bits.words[b / 64] |= 1ULL << (b % 64);
}
void bit_clear(BitSet& bits, int64_t b) {
    if (bit_in_range(bits, b)) bits.words[b / 64] &= ~(1ULL << (b % 64));
}
bool bit_test(const BitSet& bits, int64_t b) {
    return bit_in_range(bits, b) && (bits.words[b / 64] >> (b % 64) & 1) != 0;
}

// Chooses what a confirmed hit does: the general handler sets the bit belonging to the pattern,
// the others change fixed list bits whichever pattern hit.
enum class Handler { kGeneral, kExcludeArgs, kExcludeScript, kBlackList };

// What every match handler sees: the bit set and the text being scanned.
struct MatchContext {
    const RulesV2File* file;
    BitSet* bits;
    const char* text;
    size_t length;
    Handler handler;
};

// A prefiltered id (E and above) counts only when its PCRE pattern matches the whole
// scanned text; `target` receives the condition bit that the hit stands for.
bool confirm_match(const MatchContext& ctx, unsigned int id, int64_t* target) {
    // Ids below bit_extra are condition bits themselves and need no second check. With bit_extra
    // at 200, id 199 sets bit 199 directly, while id 203 goes to extra record 3, which names its
    // own target bit.
    if (static_cast<int64_t>(id) < ctx.file->bit_extra) {
        *target = id;
        return true;
    }
    const uint8_t* record =
        rules_v2_extra_index_at(ctx.file, static_cast<uint64_t>(id) - ctx.file->bit_extra);
    if (record == nullptr) return false;
    // A compiled pattern starts with its magic and its own size; refuse one that would run
    // past the end of the mapping.
    uint64_t room = rules_v2_extra_pattern_room(ctx.file, record);
    const uint8_t* code = rules_v2_extra_pattern(record);
    // The size field occupies bytes 4 to 7, so eight bytes must be present before it can be read.
    // Copying it avoids relying on the record's alignment.
    if (room < 8) return false;
    uint32_t code_size;
    memcpy(&code_size, code + 4, sizeof code_size);
    if (code_size > room) return false;

    pcre_extra extra{};
    pcre_extra* extra_ptr = nullptr;
    if (const uint8_t* study = rules_v2_extra_study(ctx.file, record)) {
        extra.flags = PCRE_EXTRA_STUDY_DATA;
        extra.study_data = const_cast<uint8_t*>(study);
        extra_ptr = &extra;
    }
    int ovector[kOvectorSize];
    int rc = pcre_exec(reinterpret_cast<const pcre*>(code), extra_ptr, ctx.text, static_cast<int>(ctx.length),
                       0, kConfirmOptions, ovector, kOvectorSize);
    if (rc <= 0) return false;
    *target = rules_v2_extra_target_index(record);
    return true;
}

// Hyperscan calls this for each hit, and a non-zero return stops the scan. General scans go on
// because other patterns may set other bits; the argument exclusion and black list scans stop
// because one hit settles their bits. That stop also makes scan_text return non-zero, which ends
// the caller's loop over the arguments.
int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
    MatchContext& ctx = *static_cast<MatchContext*>(context);
    int64_t target = 0;
    // An unconfirmed prefilter hit returns 0, so the scan continues and a later pattern can still
    // count.
    if (!confirm_match(ctx, id, &target)) return 0;
    switch (ctx.handler) {
        case Handler::kGeneral:
            bit_set(*ctx.bits, target);
            return 0;
        case Handler::kExcludeArgs:
            // The two bits are opposites and must change together: one serves rules that want an
            // excluded argument, the other rules that want none.
            bit_set(*ctx.bits, RULES_V2_BIT_EXCLUDE_LIST_ARGS);
            bit_clear(*ctx.bits, RULES_V2_BIT_EXCLUDE_LIST_ARGS_NEGATIVE);
            return 1;
        case Handler::kExcludeScript:
            bit_clear(*ctx.bits, RULES_V2_BIT_EXCLUDE_LIST_SCRIPT_NEGATIVE);
            return 0;
        case Handler::kBlackList:
            bit_set(*ctx.bits, RULES_V2_BIT_BLACK_LIST);
            return 1;
    }
    return 0;
}

// Non-zero when the scan failed, was stopped by its handler, or had no database.
int scan_text(const RulesV2File* file, hs_scratch_t* scratch, const void* database, const char* text,
              size_t length, BitSet* bits, Handler handler) {
    // A missing database reports 1 like a stopped scan, so argument loops end at once instead of
    // repeating a scan that cannot run.
    if (database == nullptr || scratch == nullptr) return 1;
    // The context can live on the stack because hs_scan makes all its callbacks before it returns.
    MatchContext ctx{file, bits, text, length, handler};
    return hs_scan(static_cast<const hs_database_t*>(database), text, static_cast<unsigned int>(length), 0,
                   scratch, on_match, &ctx);
}

bool flag(uint64_t extra, unsigned int bit) {
    return (extra >> bit & 1) != 0;
}

// Hyperscan scans of the call trace, the arguments, the script path and argument hosts.
void scan_databases(const RulesV2File* file, hs_scratch_t* scratch, const uint8_t* fn, uint64_t extra,
                    const char* trace, int trace_length, BitSet* bits) {
    // Each scan below runs only if the function's flags ask for it, and all of them write to the
    // same bit set. Bits gather across arguments, so two argument conditions of one rule may be
    // met by two different arguments.
    const char* script = rules_current_script();
    size_t script_length = rules_current_script_length();
    int argc = call_arg_count();

    // A negative trace length is turned into 0, since casting it to size_t would give a huge
    // length.
    if (flag(extra, RULES_V2_FN_FLAG_DETECT))
        scan_text(file, scratch, rules_v2_function_hs(file, fn, RULES_V2_FN_DETECT_RE_HS), trace,
                  trace_length > 0 ? static_cast<size_t>(trace_length) : 0, bits, Handler::kGeneral);

    int index = 0;
    int length = 0;
    if (flag(extra, RULES_V2_FN_FLAG_ARG) && argc > 0) {
        const void* db = rules_v2_function_hs(file, fn, RULES_V2_FN_ARGS_RE_HS);
        index = 0;
        while (const char* value = call_arg_next(&index, &length))
            if (scan_text(file, scratch, db, value, length, bits, Handler::kGeneral) != 0) break;
    }
    if (flag(extra, RULES_V2_FN_FLAG_SCRIPT) && script_length > 0)
        scan_text(file, scratch, rules_v2_function_hs(file, fn, RULES_V2_FN_SCRIPT_NAME_RE_HS), script,
                  script_length, bits, Handler::kGeneral);
    if (flag(extra, RULES_V2_FN_FLAG_FILE_OP_NAME) && argc >= 1) {
        // The index is shared by all the walks and may have been moved by the one above, so it is
        // set again before each use.
        index = 0;
        if (const char* value = call_arg_get(&index, &length))
            scan_text(file, scratch, rules_v2_function_hs(file, fn, RULES_V2_FN_FILE_OP_NAME_RE_HS), value,
                      length, bits, Handler::kGeneral);
    }
    if (flag(extra, RULES_V2_FN_FLAG_FILE_OP_CONTENT) && argc >= 2) {
        index = 1;
        if (const char* value = call_arg_get(&index, &length))
            scan_text(file, scratch, rules_v2_function_hs(file, fn, RULES_V2_FN_FILE_OP_CONTENT_RE_HS), value,
                      length, bits, Handler::kGeneral);
    }
    // Either flag starts this one scan, because a hit updates both the positive and the negative
    // bit.
    if ((flag(extra, RULES_V2_FN_FLAG_EXCLUDE_LIST_ARGS) ||
         flag(extra, RULES_V2_FN_FLAG_EXCLUDE_LIST_ARGS_NEGATIVE)) &&
        argc > 0) {
        const void* db = rules_v2_exclude_list_hs(file);
        index = 0;
        while (const char* value = call_arg_next(&index, &length)) {
            // Short arguments are skipped without ending the loop, so a longer one after them is
            // still scanned.
            if (length < kMinArgLengthForLists) continue;
            if (scan_text(file, scratch, db, value, length, bits, Handler::kExcludeArgs) != 0) break;
        }
    }
    // Uses the same database as the argument scan, but its handler only clears the script bit.
    if (flag(extra, RULES_V2_FN_FLAG_EXCLUDE_LIST_SCRIPT_NEGATIVE) &&
        script_length >= kMinScriptLengthForExclusion)
        scan_text(file, scratch, rules_v2_exclude_list_hs(file), script, script_length, bits,
                  Handler::kExcludeScript);
    if (flag(extra, RULES_V2_FN_FLAG_BLACK_LIST) && argc > 0) {
        const void* db = rules_v2_black_list_hs(file);
        index = 0;
        while (const char* value = call_arg_next(&index, &length)) {
            if (length < kMinArgLengthForLists) continue;
            char host[kHostBufferSize];
            // Only the extracted host is scanned, not the whole argument. The minimum length above
            // applies to the argument, so a host shorter than five characters is still looked up.
            url_host_of(value, host, sizeof host);
            if (scan_text(file, scratch, db, host, strlen(host), bits, Handler::kBlackList) != 0) break;
        }
    }
}

// Bits of the built-in predicates: mail, read-only fopen, dangerous file, admin regex.
void apply_predicates(const RulesV2File* file, const uint8_t* fn, uint64_t extra, BitSet* bits) {
    if (flag(extra, RULES_V2_FN_FLAG_MAIL) && rules_mail_predicate(rules_v2_function_name(file, fn)))
        bit_set(*bits, RULES_V2_BIT_MAIL);
    // Records are compared by address, so this applies only when the function is the very fopen
    // record of this file.
    if (flag(extra, RULES_V2_FN_FLAG_FOPEN_READ_NEGATIVE) && fn == rules_v2_fopen_function(file) &&
        rules_second_arg_is_read_mode())
        bit_clear(*bits, RULES_V2_BIT_FOPEN_READ_NEGATIVE);
    // Both flags need this check because the next step builds on the block bit. A dangerous file
    // then satisfies both bits, while an admin regex hit alone sets only the exclude variant.
    if ((flag(extra, RULES_V2_FN_FLAG_BLOCK) || flag(extra, RULES_V2_FN_FLAG_BLOCK_EXCLUDE)) &&
        rules_args_name_dangerous_file())
        bit_set(*bits, RULES_V2_BIT_BLOCK);
    if (flag(extra, RULES_V2_FN_FLAG_BLOCK_EXCLUDE) &&
        (bit_test(*bits, RULES_V2_BIT_BLOCK) || rules_args_match_admin_regex()))
        bit_set(*bits, RULES_V2_BIT_BLOCK_EXCLUDE);
}

template <typename WordOf>
bool mask_covered(const BitSet& bits, WordOf word_of) {
    // Any bit the mask needs but the set lacks survives the AND. Mask 0110 against bits 1110
    // leaves 0 and is covered; against 0100 it leaves 0010 and is not. An empty mask is covered by
    // any set.
    for (int32_t w = 0; w < bits.count; ++w)
        if ((word_of(w) & ~bits.words[w]) != 0) return false;
    return true;
}

// Exceptions in list order; a cleared bit already counts for the exceptions after it.
void apply_exceptions(const RulesV2File* file, const uint8_t* fn, BitSet* bits) {
    RulesV2Cursor cursor = rules_v2_function_fp_list(file, fn);
    // An offset of 0 ends the list, while a record that cannot be read is skipped and the walk
    // goes on.
    while (uint64_t offset = rules_v2_cursor_next(file, &cursor)) {
        const uint8_t* fp = rules_v2_fp_at(file, offset);
        if (fp == nullptr) continue;
        if (!mask_covered(*bits, [fp](int32_t w) { return rules_v2_fp_bitmap_word(fp, w); })) continue;
        // Clearing bits is how an exception vetoes: rules whose mask needs the general bit or this
        // exception's own bit can no longer be covered, and the rest remain candidates.
        bit_clear(*bits, RULES_V2_BIT_FALSE_POSITIVE);
        bit_clear(*bits, rules_v2_fp_index(fp));
    }
}

bool group_passes(const uint8_t* group, int group_id) {
    return rules_v2_group_enabled(group) != 0 || (group_id != 0 && rules_v2_group_id(group) == group_id);
}

// Takes the first rule that passes every filter, so list order is priority. A rule whose group
// cannot be found is skipped.
const uint8_t* select_candidate(const RulesV2File* file, const uint8_t* fn, const BitSet& bits, int min_level,
                                int group_id) {
    RulesV2Cursor cursor = rules_v2_function_rule_list(file, fn);
    while (uint64_t offset = rules_v2_cursor_next(file, &cursor)) {
        const uint8_t* rule = rules_v2_rule_at(file, offset);
        if (rule == nullptr) continue;
        const uint8_t* group = rules_v2_rule_group(file, rule);
        if (group == nullptr || !group_passes(group, group_id)) continue;
        if (rules_v2_rule_level(rule) < min_level) continue;
        if (!mask_covered(bits, [rule](int32_t w) { return rules_v2_rule_bitmap_word(rule, w); })) continue;
        // A whitelisted rule does not end the search; the next rule in the list can still win.
        if (rules_whitelist_has_id(static_cast<uint32_t>(rules_v2_rule_id(rule)))) continue;
        return rule;
    }
    return nullptr;
}

bool rule_has_bit(const uint8_t* rule, unsigned int bit) {
    return (rules_v2_rule_bitmap_word(rule, static_cast<int32_t>(bit / 64)) >> (bit % 64) & 1) != 0;
}

void fill_from_rule(const RulesV2File* file, RecognizerResult* result, const uint8_t* rule) {
    recognizer_result_set_hit(result, rules_v2_rule_id(rule), rules_v2_rule_action(rule),
                              rule_has_bit(rule, RULES_V2_BIT_BLOCK_EXCLUDE),
                              rules_v2_rule_description(file, rule));
}

void time_scan(uint32_t timing_id, uint64_t start) {
    if (timing_id != 0) timing_add_rule(timing_id, start);
}

}  // namespace

const uint8_t* rules_v2_scan(const RulesV2File* file, hs_scratch_t* scratch, const uint8_t* fn,
                             const char* trace, int trace_length, int min_level, int group_id,
                             uint64_t* word0_out) {
    // The record comes from the caller's binding; one that does not lie in this file
    // (a stale pointer after a reload) is not read.
    if (file == nullptr || fn == nullptr || rules_v2_bytes_after(file, fn) < RULES_V2_FN_FIXED_SIZE)
        return nullptr;
    const uint8_t* initial = rules_v2_initial_bitmap(file);
    // The word count sizes the copy into a fixed array, so a value outside 1 to
    // kRulesV2MaxBitWords ends the scan before anything is written.
    if (initial == nullptr || file->bit_words < 1 || file->bit_words > kRulesV2MaxBitWords) return nullptr;
    BitSet bits;
    bits.count = file->bit_words;
    memcpy(bits.words, initial, static_cast<size_t>(bits.count) * RULES_V2_WORD_SIZE);
    // These three bits have the same positions in the function's flags and in word 0. The mask
    // keeps the other flags, which only control the scans, from counting as met conditions.
    uint64_t extra = rules_v2_function_extra(fn);
    bits.words[0] |=
        extra & ((1ULL << RULES_V2_BIT_DETECT) | (1ULL << RULES_V2_BIT_ARG) | (1ULL << RULES_V2_BIT_SCRIPT));

    scan_databases(file, scratch, fn, extra, trace, trace_length, &bits);
    apply_predicates(file, fn, extra, &bits);
    // Has to come after the scans and predicates, whose bits the exception masks test, and before
    // the selection, which must see the cleared bits.
    apply_exceptions(file, fn, &bits);
    const uint8_t* rule = select_candidate(file, fn, bits, min_level, group_id);
    // Written only when a full scan finds no rule. A hit or an early return leaves the caller's
    // value alone, so the caller has to initialise it.
    if (rule == nullptr && word0_out != nullptr) *word0_out = bits.words[0];
    return rule;
}

void rules_v2_evaluate_in(const RulesV2File* file, hs_scratch_t* scratch, RecognizerResult* result,
                          const uint8_t* fn, char* trace, int trace_length, int min_level, int group_id) {
    recognizer_result_clear(result);
    if (file == nullptr || fn == nullptr) return;
    uint64_t word0 = 0;
    uint64_t start = 0;
    timing_start(&start);
    const uint8_t* rule = rules_v2_scan(file, scratch, fn, trace, trace_length, min_level, group_id, &word0);
    // The letter is taken as signed before it is added to the base id: 97 gives base + 97, but
    // byte 200 gives base - 56.
    auto letter = static_cast<int8_t>(rules_v2_function_letter(fn));
    time_scan(static_cast<uint32_t>(static_cast<int32_t>(kTimingIdFunctionScanBase) + letter), start);

    if (rule != nullptr) {
        // The newest call is marked only for the winning rule, and only if its mask uses an
        // argument check bit. The older matcher marks earlier, before its exceptions run.
        if ((rules_v2_rule_bitmap_word(rule, 0) & kArgumentCheckBits) != 0) call_trace_mark_newest();
        fill_from_rule(file, result, rule);
    } else if ((word0 >> RULES_V2_BIT_FALSE_POSITIVE & 1) != 0) {
        // An exception that cleared the false-positive bit also blocks this fallback. Because
        // word0 starts at 0, a scan that returned early does not reach it either.
        const char* name = rules_v2_function_name(file, fn);
        if (const void* script_rule = rules_v1_find_in_script(name, trace, trace_length))
            rules_v1_fill_result(result, script_rule);
    }
    recognizer_result_finish(result);
}

// Neither clears nor finishes the result; the caller must do both. No function record or no hit
// leaves the result as it was, and the per-script rules are not tried here.
void rules_v2_evaluate_rinit_in(const RulesV2File* file, hs_scratch_t* scratch, RecognizerResult* result,
                                int min_level, int group_id, const char* trace, int trace_length) {
    const uint8_t* fn = rules_v2_rinit_function(file);
    if (fn == nullptr) return;
    uint64_t start = 0;
    timing_start(&start);
    const uint8_t* rule = rules_v2_scan(file, scratch, fn, trace, trace_length, min_level, group_id, nullptr);
    time_scan(kTimingIdRinitScan, start);
    if (rule != nullptr) fill_from_rule(file, result, rule);
}

void rules_v2_evaluate(RecognizerResult* result, const void* function_record, char* trace, int trace_length,
                       int min_level, int group_id) {
    rules_v2_evaluate_in(rules_v2_file(), rules_v2_scratch(), result,
                         static_cast<const uint8_t*>(function_record), trace, trace_length, min_level,
                         group_id);
}

// The return value tells whether a rule file was loaded, not whether a rule hit.
int rules_v2_evaluate_rinit(RecognizerResult* result, int min_level, int group_id, const char* trace,
                            int trace_length) {
    const RulesV2File* file = rules_v2_file();
    if (file == nullptr) return 0;
    rules_v2_evaluate_rinit_in(file, rules_v2_scratch(), result, min_level, group_id, trace, trace_length);
    return 1;
}

void rules_evaluate_internal(RecognizerResult* result, int min_level, int group_id, const char* script_path) {
    recognizer_result_clear(result);
    // The older rules run only when no rule file is loaded. A loaded file without a hit does not
    // fall back to them.
    if (rules_v2_evaluate_rinit(result, min_level, group_id, "", 0) == 0) {
        if (const void* rule = rules_v1_find_internal(min_level, group_id, script_path))
            rules_v1_fill_result(result, rule);
    }
    recognizer_result_finish(result);
}

// Gives 1 only when the list has a path and a valid descriptor and the check itself returns 1;
// every other outcome becomes 0.
int dangerlist_check_path(const char* script_path) {
    if (dangerlist_path() == nullptr || dangerlist_fd() < 0 || script_path == nullptr) return 0;
    if (strstr(script_path, "index.php") != nullptr) return 0;
    return dangerlist_check(script_path, script_path, dangerlist_fd()) == 1 ? 1 : 0;
}
