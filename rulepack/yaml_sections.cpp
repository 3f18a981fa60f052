/*
 * Turns sections of a YAML rules file into maps, lists and records, or compares the file with what
 * an earlier build stored, as the YamlReadMode argument says. Each reader opens the file anew,
 * walks its tokens with a small section tracker, and consults reader.failed after the loop. The
 * preffix section has to be built before danger, which only changes marks of categories already in
 * the map. Entries of fp_rule go two ways in one pass: pattern records into the region, and heap
 * entries into a process-wide list that fp_entry_find searches.
 */
#include "rulepack/yaml_sections.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "formats/storage_records.h"
#include "rulepack/record_views.h"
#include "rulepack/rulepack_fail.h"
#include "rulepack/stored_pattern.h"
#include "rulepack/yaml_token_reader.h"
#include "shared-storage/storage_arena.h"
#include "shared-storage/string_map.h"

namespace {

// Counts the terminating zero, so a key keeps at most 4095 bytes.
enum { kKeyTextSize = 4096 };

// Process-wide list of fp_rule entries in file order, heap-owned. Both pointers are null together
// while it is empty; read_yaml_fp_rules appends in either mode, so a second call extends the list
// and does not replace it.
FpEntry* g_fp_first = nullptr;
FpEntry* g_fp_last = nullptr;

// preffix, danger and groups: a section opened by its key, closed when a BLOCK-END brings
// the count of block sequence starts and entries back to 0.
struct NestedSection {
    // Key text that opens the section, compared exactly; the pointer is kept, so the string must
    // outlive the tracker.
    const char* name;
    bool inside;
    // Balance of sequence starts and entries against BLOCK-ENDs. A list of two mappings runs 0, 1
    // (sequence), 2 (entry), 1 (end of mapping), 2, 1, and 0 at the end of the sequence. This
    // works only while each entry is a block mapping that brings its own BLOCK-END.
    int depth;

    // Follows one token; true while the token belongs to the section.
    bool follow(YamlTokenKind kind, const char* text) {
        // The opening key itself returns true, so callers get the section name as an ordinary key
        // token before the first pair.
        if (!inside) {
            if (kind == kYamlKeyScalar && strcmp(text, name) == 0) {
                inside = true;
                depth = 0;
            }
            return inside;
        }
        if (kind == kYamlBlockSequenceStart || kind == kYamlBlockEntry) {
            ++depth;
        } else if (kind == kYamlBlockEnd) {
            --depth;
            // The section closes here, yet this last BLOCK-END still returns true; only the token
            // after it counts as outside. The same key met later opens the section again.
            if (depth == 0) inside = false;
        }
        return true;
    }
};

// Keeps the key in the caller's buffer, so that it no longer depends on the reader's text when the
// value token is fetched. Longer keys are cut to fit and still terminated, which is why
// current_key must hold kKeyTextSize bytes.
void copy_key(char* current_key, const char* text) {
    size_t len = strnlen(text, kKeyTextSize - 1);
    memcpy(current_key, text, len);
    current_key[len] = 0;
}

// Names already compared in check mode: the builder keeps the first pair of a name, so
// the verification compares only that one.
bool first_sight(StrMap* seen, const char* name) {
    // Only the presence of an entry matters; the stored 1 is there to give strmap_get something
    // non-null to return.
    if (strmap_get(seen, name)) return false;
    const int32_t one = 1;
    strmap_put(seen, name, &one, sizeof one);
    return true;
}

// The pass shared by preffix and groups: pairs of a one-pair mapping list.
template <typename OnPair>
int read_pair_section(const char* path, const char* section, const char* init_failure,
                      const char* open_failure, RulepackError* err, OnPair on_pair) {
    // Hands each pair inside the section to on_pair as (key, value). A non-zero result from
    // on_pair stops the walk and becomes the return value, so 1 can report a difference and
    // kYamlReadFailed an error without a second channel.
    YamlTokenReader reader;
    if (!yaml_reader_open(&reader, path, init_failure, open_failure, err)) return kYamlReadFailed;
    NestedSection nested{section, false, 0};
    char current_key[kKeyTextSize] = {0};
    bool have_key = false;
    int result = 0;
    for (;;) {
        const char* text = nullptr;
        YamlTokenKind kind = yaml_reader_next(&reader, &text);
        if (kind == kYamlStreamEnd) break;
        // The tracker has to see every token, scalars or not, since its depth comes from the block
        // tokens in between.
        if (!nested.follow(kind, text)) continue;
        if (kind == kYamlKeyScalar) {
            // The first key copied is the section name itself; the key of the first pair
            // overwrites it before that pair's value arrives.
            copy_key(current_key, text);
            have_key = true;
        } else if (kind == kYamlValueScalar && have_key) {
            result = on_pair(current_key, text);
            if (result != 0) break;
        }
    }
    yaml_reader_close(&reader);
    // A scan error outranks what on_pair returned: pairs read from a broken file prove neither a
    // match nor a difference.
    return reader.failed ? kYamlReadFailed : result;
}

// Appends a zeroed entry and returns it, or null when memory runs out, leaving the list unchanged.
// The zeroes matter: the text pointers start as null, which free accepts, and an entry without an
// fp_id key keeps the id 0.
FpEntry* fp_entry_append() {
    FpEntry* entry = static_cast<FpEntry*>(calloc(1, sizeof *entry));
    if (!entry) return nullptr;
    if (g_fp_last)
        g_fp_last->next = entry;
    else
        g_fp_first = entry;
    g_fp_last = entry;
    return entry;
}

enum FpField { kFpNone, kFpFilename, kFpDetection, kFpCheckRight, kFpCheckWrong, kFpId };

// Maps a key of an fp_rule entry to its field, by exact spelling; kFpNone stands for a key that
// selects nothing.
FpField fp_field_of(const char* key) {
    if (strcmp(key, "filename") == 0) return kFpFilename;
    if (strcmp(key, "detection") == 0) return kFpDetection;
    if (strcmp(key, "check_right") == 0) return kFpCheckRight;
    if (strcmp(key, "check_wrong") == 0) return kFpCheckWrong;
    if (strcmp(key, "fp_id") == 0) return kFpId;
    return kFpNone;
}

// fp_rule entries: each begins at a key "fp_rule" met outside an entry and ends at the
// next BLOCK-END.
struct FpEntryTracker {
    // True from the token after the opening key up to the first BLOCK-END. Depth is not counted,
    // so an entry has to be a flat mapping: a nested block would end it early.
    bool inside = false;
    // True when the token opened a new entry.
    bool follow(YamlTokenKind kind, const char* text) {
        if (!inside && kind == kYamlKeyScalar && strcmp(text, "fp_rule") == 0) {
            inside = true;
            return true;
        }
        if (inside && kind == kYamlBlockEnd) inside = false;
        return false;
    }
};

// First pass of a build. The count sizes both the file name set and the array of list heads, so it
// must be known before either is created. It is a number of entries, not of distinct names:
// entries for a.php, a.php and b.php give 3.
bool count_fp_rules(const char* path, uint32_t* count_out, RulepackError* err) {
    YamlTokenReader reader;
    if (!yaml_reader_open(&reader, path, "[0086] Failed to initialize parser!", "[0087] Failed to open file!",
                          err))
        return false;
    FpEntryTracker tracker;
    uint32_t count = 0;
    for (;;) {
        const char* text = nullptr;
        YamlTokenKind kind = yaml_reader_next(&reader, &text);
        if (kind == kYamlStreamEnd) break;
        if (tracker.follow(kind, text)) ++count;
    }
    yaml_reader_close(&reader);
    *count_out = count;
    return !reader.failed;
}

// Fills the global set's file names. Only values of a "filename" key count: another key
// of the entry ends the selection, so a sample text cannot take a file name's place.
bool collect_fp_filenames(const char* path, SuffixSet* files, RulepackError* err) {
    YamlTokenReader reader;
    if (!yaml_reader_open(&reader, path, "[0089] Failed to initialize parser!", "[0090] Failed to open file!",
                          err))
        return false;
    // Uses the same tracker as the counting pass, so both agree on where entries begin. With one
    // file name per entry, the distinct names cannot outnumber the count and their indexes stay
    // inside the array of heads.
    FpEntryTracker tracker;
    bool filename_selected = false;
    for (;;) {
        const char* text = nullptr;
        YamlTokenKind kind = yaml_reader_next(&reader, &text);
        if (kind == kYamlStreamEnd) break;
        if (tracker.follow(kind, text)) {
            // A new entry starts with no key chosen, so a selection left from the entry before
            // cannot carry over.
            filename_selected = false;
            continue;
        }
        if (!tracker.inside) continue;
        if (kind == kYamlKeyScalar)
            filename_selected = strcmp(text, "filename") == 0;
        else if (kind == kYamlValueScalar && filename_selected &&
                 suffix_set_find(files, text, strlen(text)) < 0)
            suffix_set_insert(files, text, strlen(text));
    }
    yaml_reader_close(&reader);
    return !reader.failed;
}

// Reads the head of one file's pattern list. The index is the one suffix_set_find gives for the
// file name, which ties the set and the array together; a zero slot means that no pattern was
// added for that name.
void* fp_list_head(const void* lists, int index) {
    return reinterpret_cast<void*>(storage_get_u64(lists, (size_t)index * kFpListHeadSize));
}

// Build: a new FP pattern record for the current file's list (newest first).
bool add_fp_pattern(const SuffixSet* files, void* lists, const char* filename, const char* detection,
                    void* region, RulepackError* err) {
    // The names were collected by an earlier pass over the same file, so a miss means the two
    // passes disagree, and the build fails rather than drop the pattern.
    int index = suffix_set_find(files, filename, strlen(filename));
    if (index < 0)
        return rulepack_error(err, "[0100] Something wrong with yaml generator. Can't find info for %s", filename);
    void* record = brp_calloc(region, 1, (int32_t)kStorageRuleSize);
    if (!record)
        return rulepack_error(err, "[0101] Something wrong with yaml generator. Not enough of memory for fp_rules");
    char* copy = brp_strdup(region, detection);
    if (!copy)
        return rulepack_error(err, "[0102] Something wrong with yaml paser. Not enough of memory for %s", detection);
    StoredPattern pattern;
    // A pattern that does not compile is no error at this point. Its status is stored with the
    // record, and check_fp_sample refuses a negative one when the samples are tried.
    compile_regex_blob(detection, &pattern, region);
    storage_set_address(record, kRuleDetectionOffset, copy);
    storage_set_i32(record, kRuleDetectionStatusOffset, pattern.status);
    storage_set_address(record, kRuleDetectionCodeOffset, pattern.code);
    storage_set_u64(record, kRuleDetectionCodeSizeOffset, pattern.code_size);
    storage_set_address(record, kRuleDetectionStudyOffset, pattern.study);
    storage_set_u64(record, kRuleDetectionStudySizeOffset, pattern.study_size);
    // The old head has to go into the new record before the record replaces it as head, or the
    // older patterns would be lost. Adding d1 and then d2 leaves head -> d2 -> d1.
    storage_set_address(record, kRuleNextOffset, fp_list_head(lists, index));
    storage_set_address(lists, (size_t)index * kFpListHeadSize, record);
    return true;
}

// What the check of one rule carries from key to key: filename selects the list, detection finds
// the record in it, and the samples run against that record.
struct FpCheckState {
    const char* filename = nullptr;  // heap copy held by its FpEntry
    // Null from each filename until check_fp_detection finds the pattern; samples met in that
    // state are reported as errors.
    const void* record = nullptr;
};

// Finds the stored record whose detection text equals the value and leaves it in the state for the
// samples that follow. The state must hold a file name, which the caller ensures by testing
// current_file first. If a text was stored twice for one file, the newest record is taken.
bool check_fp_detection(FpCheckState* state, const SuffixSet* files, const void* lists, const char* value,
                        RulepackError* err) {
    int index = suffix_set_find(files, state->filename, strlen(state->filename));
    if (index < 0)
        return rulepack_error(err, "[0097] Something wrong with yaml generator check. Can't find info for %s",
                      state->filename);
    // Null lists are what a build without any fp_rule entries stores, so they are handled like an
    // empty list.
    const void* record = lists ? fp_list_head(lists, index) : nullptr;
    if (!record)
        return rulepack_error(err, "[0098] Something wrong with yaml generator check. Can't find info for %s. Empty list",
                      state->filename);
    for (; record; record = storage_get_address(record, kRuleNextOffset)) {
        const char* detection = storage_get_text(record, kRuleDetectionOffset);
        if (detection && strcmp(detection, value) == 0) break;
    }
    if (!record)
        return rulepack_error(err, "[0099] Something wrong with yaml generator check. Can't find info for %s. Rule %s",
                      state->filename, value);
    state->record = record;
    return true;
}

int run_fp_record(const void* record, const char* sample) {
    return stored_pattern_matches(storage_get_address(record, kRuleDetectionCodeOffset),
                                  storage_get_u64(record, kRuleDetectionCodeSizeOffset),
                                  storage_get_address(record, kRuleDetectionStudyOffset),
                                  storage_get_u64(record, kRuleDetectionStudySizeOffset), sample);
}

// Runs one sample against the record chosen by the last detection. With must_match the pattern has
// to hit the text, without it the pattern has to miss; each way of failing has its own message
// number.
bool check_fp_sample(const FpCheckState* state, const char* value, bool must_match, RulepackError* err) {
    if (!state->record) {
        if (must_match)
            return rulepack_error(err, "[0104] Something wrong with yaml generator check. Can't find info for %s:      %s",
                          state->filename, value);
        return rulepack_error(
            err, "[0107] Something wrong with yaml generator check. Can't find info for (right) %s:       %s",
            state->filename, value);
    }
    const char* detection = storage_get_text(state->record, kRuleDetectionOffset);
    // A pattern that did not compile can prove neither kind of sample, so it fails even where no
    // match is wanted; otherwise a broken pattern would pass each check_wrong.
    if (storage_get_i32(state->record, kRuleDetectionStatusOffset) < 0) {
        if (must_match)
            return rulepack_error(
                err, "[0106] Something wrong with yaml generator check. Can't find info for %s:        %s",
                detection, value);
        return rulepack_error(
            err, "[0109] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s",
            detection, value);
    }
    int matched = run_fp_record(state->record, value);
    if (must_match && !matched)
        return rulepack_error(err, "[0105] Something wrong with yaml generator check. Can't find info for %s:        %s",
                      detection, value);
    if (!must_match && matched)
        return rulepack_error(
            err, "[0108] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s",
            detection, value);
    return true;
}

}  // namespace

const FpEntry* fp_entry_first() {
    return g_fp_first;
}

// Linear search in file order: of entries sharing an id the earliest is returned, and null if
// there is none. An id of 0 also finds entries that had no fp_id or one without leading digits.
const FpEntry* fp_entry_find(int32_t fp_id) {
    for (const FpEntry* entry = g_fp_first; entry; entry = entry->next)
        if (entry->fp_id == fp_id) return entry;
    return nullptr;
}

// Accepts the text only if all of it is a number. Base 0 lets the prefix choose the base: "0x10"
// gives 16 and "010" gives 8. Empty text and "12abc" are refused, and *out is written only on
// success.
bool parse_long(const char* text, int64_t* out, RulepackError* err) {
    // strtoll sets errno only on trouble and never clears it, so an old value would look like a
    // failure.
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 0);
    int error = errno;
    if (end == text || *end != 0 || error != 0) {
        // Some C libraries report unparsable text through errno and others do not; folding
        // everything but ERANGE to 0 keeps the message the same on each.
        if (error != ERANGE) error = 0;
        return rulepack_error(err, "[0200] Can't convert a %s signed long (Errno:%d, %s)", text, error,
                              strerror(error));
    }
    *out = (int64_t)value;
    return true;
}

// Same rules as parse_long, narrowed to 32 bits: "4294967295" passes, while "4294967296" and even
// "-0" are reported as out of range. *out is left alone on failure.
bool parse_ulong(const char* text, uint32_t* out, RulepackError* err) {
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 0);
    int error = errno;
    // The field is 32 bits wide, and strtoull would turn "-1" into a huge id.
    if (error == 0 && end != text && *end == 0 && (value > UINT32_MAX || strchr(text, '-'))) error = ERANGE;
    if (end == text || *end != 0 || error != 0) {
        if (error != ERANGE) error = 0;
        return rulepack_error(err, "[0198] Can't convert a %s into unsigned long (Errno:%d, %s)", text, error,
                              strerror(error));
    }
    *out = (uint32_t)value;
    return true;
}

// Lenient counterpart of parse_long, which cannot fail: it takes the leading decimal digits and
// ignores the rest, so "12abc" gives 12, "abc" gives 0 and "010" gives 10. Values too large for 32
// bits are clamped, "9999999999" becoming 2147483647.
int32_t leading_int(const char* text) {
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return (int32_t)value;
}

// Stores each function name with its category text, or in check mode compares the letters. Returns
// 0 when all is well, 1 when a name in the map has another letter, and kYamlReadFailed with err
// filled on an error.
int read_yaml_preffix(const char* path, StrMap* function_map, void* region, YamlReadMode mode,
                      RulepackError* err) {
    StrMap seen{};
    int result = read_pair_section(
        path, "preffix", "[0084] Failed to initialize parser!", "[0085] Failed to open file!", err,
        [&](const char* key, const char* name) -> int {
            const char* category = static_cast<const char*>(strmap_get(function_map, name));
            if (mode == kYamlCheck) {
                // Take the pairs "f: exec" and "g: exec": the build keeps f, so comparing the
                // second pair would report a difference in an unchanged file.
                if (!first_sight(&seen, name)) return 0;
                return category && category[kCategoryLetterOffset] != key[0] ? 1 : 0;
            }
            // The category text is the letter, its danger mark and its list flags: a longer
            // key would shift the marks that the engine reads. Refused also on a repeated
            // name, whose pair is otherwise passed over.
            if (strlen(key) != 1) {
                rulepack_error(err, "[0204] Wrong preffix key '%s' for %s: a category is one character", key,
                               name);
                return kYamlReadFailed;
            }
            // Keeping the first pair also means that the stored text is not replaced by a fresh
            // one.
            if (category) return 0;  // the first pair of a name wins
            // Every name starts with the plain mark; read_yaml_danger later overwrites that one
            // byte in place, which is why the text has its full length from the start.
            const char text[kCategoryTextLength + 1] = {key[0], kCategoryPlainMark, kCategoryListFlagsBase,
                                                        0};
            if (brp_strmap_put(function_map, name, text, sizeof text, region) != 0) {
                rulepack_error(err, "Something wrong on fields reading");
                return kYamlReadFailed;
            }
            return 0;
        });
    strmap_free(&seen);
    return result;
}

// Works like read_yaml_preffix with the roles of a pair swapped in the same way: the value is the
// map key and the YAML key is what is stored. Keys may have any length here, so the whole text
// goes in.
int read_yaml_groups(const char* path, StrMap* groups_map, void* region, YamlReadMode mode,
                     RulepackError* err) {
    StrMap seen{};
    int result =
        read_pair_section(path, "groups", "[0111] Failed to initialize parser!", "[0112] Failed to open file!",
                          err, [&](const char* key, const char* value) -> int {
                              const char* stored = static_cast<const char*>(strmap_get(groups_map, value));
                              if (mode == kYamlCheck) {
                                  if (!first_sight(&seen, value)) return 0;
                                  return stored && stored[0] != key[0] ? 1 : 0;
                              }
                              if (stored) return 0;
                              // The length includes the terminating zero, so the stored value can
                              // be read back as a string.
                              if (brp_strmap_put(groups_map, value, key, strlen(key) + 1, region) != 0) {
                                  rulepack_error(err, "[0113] Something wrong on fields reading");
                                  return kYamlReadFailed;
                              }
                              return 0;
                          });
    strmap_free(&seen);
    return result;
}

// Marks the categories of the names listed under danger, or in check mode returns 1 at the first
// listed name whose mark is missing. It adds no names, so the map must already hold the preffix
// pairs.
int read_yaml_danger(const char* path, StrMap* function_map, YamlReadMode mode, RulepackError* err) {
    YamlTokenReader reader;
    if (!yaml_reader_open(&reader, path, "[0114] Failed to initialize parser!", "[0115] Failed to open file!", err))
        return kYamlReadFailed;
    NestedSection nested{"danger", false, 0};
    int result = 0;
    for (;;) {
        const char* text = nullptr;
        YamlTokenKind kind = yaml_reader_next(&reader, &text);
        if (kind == kYamlStreamEnd) break;
        // The order of the two tests matters: follow has to run for each token, because skipping
        // the block tokens would leave its depth wrong.
        if (!nested.follow(kind, text) || kind != kYamlValueScalar) continue;
        char* category = static_cast<char*>(strmap_get(function_map, text));
        // A listed name without a category has no mark to set or compare, so it is passed over in
        // both modes.
        if (!category) continue;
        if (mode == kYamlBuild) {
            category[kCategoryDangerOffset] = kCategoryDangerMark;
        } else if (category[kCategoryDangerOffset] != kCategoryDangerMark) {
            result = 1;
            break;
        }
    }
    yaml_reader_close(&reader);
    return reader.failed ? kYamlReadFailed : result;
}

// Uses the map as a set of names: a build adds those not yet present, and a check returns 1 at the
// first listed name that is absent. The value stored with a name is never read here, only whether
// there is one.
int read_yaml_writeloggers(const char* path, StrMap* writelogger_map, void* region, YamlReadMode mode, RulepackError* err) {
    YamlTokenReader reader;
    if (!yaml_reader_open(&reader, path, "[0116] Failed to initialize parser!", "[0117] Failed to open file!", err))
        return kYamlReadFailed;
    bool inside = false;
    int result = 0;
    const int32_t one = 1;
    for (;;) {
        const char* text = nullptr;
        YamlTokenKind kind = yaml_reader_next(&reader, &text);
        if (kind == kYamlStreamEnd) break;
        if (!inside) {
            inside = kind == kYamlKeyScalar && strcmp(text, "writeloggers") == 0;
            continue;
        }
        // The first BLOCK-END closes the section, with no depth count as in NestedSection, so the
        // list may not contain nested blocks.
        if (kind == kYamlBlockEnd) {
            inside = false;
            continue;
        }
        if (kind != kYamlValueScalar) continue;
        bool present = strmap_get(writelogger_map, text) != nullptr;
        if (mode == kYamlCheck) {
            if (!present) {
                result = 1;
                break;
            }
        } else if (!present) {
            brp_strmap_put(writelogger_map, text, &one, sizeof one, region);
        }
    }
    yaml_reader_close(&reader);
    return reader.failed ? kYamlReadFailed : result;
}

// Reads a single number, the first scalar value after the signs key. If the file has none, the
// result is 0 in both modes and *signs stays as it was.
int read_yaml_signs(const char* path, int64_t* signs, YamlReadMode mode, RulepackError* err) {
    YamlTokenReader reader;
    if (!yaml_reader_open(&reader, path, "[0180] Failed to initialize parser!", "[0181] Failed to open file!", err))
        return kYamlReadFailed;
    bool inside = false;
    int result = 0;
    for (;;) {
        const char* text = nullptr;
        YamlTokenKind kind = yaml_reader_next(&reader, &text);
        if (kind == kYamlStreamEnd) break;
        if (!inside) {
            inside = kind == kYamlKeyScalar && strcmp(text, "signs") == 0;
            continue;
        }
        if (kind == kYamlBlockEnd) {
            inside = false;
            continue;
        }
        if (kind != kYamlValueScalar) continue;
        int64_t value = 0;
        if (!parse_long(text, &value, err)) {
            result = kYamlReadFailed;
            break;
        }
        if (mode == kYamlBuild)
            *signs = value;
        else
            result = *signs != value ? 1 : 0;
        // One value is enough, so the rest of the file goes unread; an error further down does not
        // show in this result.
        break;
    }
    yaml_reader_close(&reader);
    return reader.failed ? kYamlReadFailed : result;
}

// Builds the linked list of group records in file order. *first_out receives the head even when
// false is returned after a successful open, so on failure it may lead to a partly filled list;
// the records stay in the region.
bool read_yaml_rules_group(const char* path, void* region, void** first_out, RulepackError* err) {
    YamlTokenReader reader;
    if (!yaml_reader_open(&reader, path, "[0071] Failed to initialize parser!", "[0072] Failed to open file!",
                          err))
        return false;
    bool ok = true;
    enum Field { kNoField, kGroupId, kGroupName, kAppNameId, kEnabled } field = kNoField;
    bool in_section = false;
    bool in_group = false;
    void* first = nullptr;
    void* last = nullptr;
    for (;;) {
        const char* text = nullptr;
        YamlTokenKind kind = yaml_reader_next(&reader, &text);
        if (kind == kYamlStreamEnd) break;
        // Section changes are recognised only outside a group, so a key inside one cannot open or
        // close anything. The section lasts until the rules key, not until a BLOCK-END.
        if (kind == kYamlKeyScalar && !in_group) {
            if (strcmp(text, "rules_group") == 0)
                in_section = true;
            else if (strcmp(text, "rules") == 0)
                in_section = false;
            else if (strcmp(text, "group") == 0)
                in_group = true;
            continue;
        }
        // Ends the current group only. Handled before the section test, so that a group key met
        // elsewhere in the file cannot leave in_group set.
        if (kind == kYamlBlockEnd) {
            in_group = false;
            continue;
        }
        if (!in_section) continue;
        // The entry token comes before the group key, so the record has to be created while
        // in_group is still false. It is zeroed, which makes a group disabled unless its enabled
        // value is exactly "yes".
        if (kind == kYamlBlockEntry) {
            void* group = brp_calloc(region, 1, (int32_t)kStorageGroupSize);
            if (!group) {
                ok = rulepack_error(err, "[0073] Something wrong with yaml generator. Not enough of memory");
                break;
            }
            // Linking at the tail keeps file order, unlike the pattern lists, which grow at the
            // head.
            if (last)
                storage_set_address(last, kGroupNextOffset, group);
            else
                first = group;
            last = group;
            continue;
        }
        if (!in_group) continue;
        if (kind == kYamlKeyScalar) {
            if (strcmp(text, "group_id") == 0)
                field = kGroupId;
            else if (strcmp(text, "group_name") == 0)
                field = kGroupName;
            else if (strcmp(text, "app_name_id") == 0)
                field = kAppNameId;
            else if (strcmp(text, "enabled") == 0)
                field = kEnabled;
            continue;
        }
        // Without a record there is nowhere to store a value, so it is skipped.
        if (kind != kYamlValueScalar || !last) continue;
        switch (field) {
            case kGroupId:
                storage_set_i32(last, kGroupIdOffset, leading_int(text));
                break;
            case kGroupName: {
                char* copy = brp_strdup(region, text);
                if (!copy) {
                    ok = rulepack_error(err, "[0074] Something wrong with yaml paser. Not enough of memory for %s",
                                        text);
                    break;
                }
                storage_set_address(last, kGroupNameOffset, copy);
                break;
            }
            case kAppNameId: {
                uint32_t app_name_id = 0;
                ok = parse_ulong(text, &app_name_id, err);
                storage_set_u32(last, kGroupAppNameIdOffset, app_name_id);
                break;
            }
            case kEnabled:
                if (strcmp(text, "yes") == 0) storage_set_i32(last, kGroupEnabledOffset, 1);
                break;
            case kNoField:
                break;
        }
        // The breaks above leave only the switch; this one leaves the loop, so that the reader is
        // still closed after a failure.
        if (!ok) break;
    }
    yaml_reader_close(&reader);
    *first_out = first;
    return ok && !reader.failed;
}

// A build makes three passes: count the entries, collect the file names, then create the pattern
// records. A check loads the stored set and lists and makes only the last pass. Unlike the other
// sections, a difference is not reported as 1 but as kYamlReadFailed, with a message in err.
int read_yaml_fp_rules(const char* path, void* fp_set_record, void* region, YamlReadMode mode,
                       RulepackError* err) {
    SuffixSet files{};
    void* lists = nullptr;
    if (mode == kYamlBuild) {
        uint32_t count = 0;
        if (!count_fp_rules(path, &count, err)) return kYamlReadFailed;
        if (count > 0) {
            suffix_set_init(&files, count, region);
            // One head per entry, zeroed. If names repeat, fewer slots are used than allocated and
            // the remaining ones stay null.
            lists = brp_calloc(region, (int32_t)count, kFpListHeadSize);
            if (!lists) return rulepack_error(err, "[0091] Failed to create fp_rules array!"), kYamlReadFailed;
            if (!collect_fp_filenames(path, &files, err)) return kYamlReadFailed;
        }
        // The set is a local struct until now. Writing it out after the names are in means that a
        // failure in the first two passes leaves fp_set_record untouched.
        store_suffix_set(fp_set_record, kFpSetFilesOffset, files);
        storage_set_address(fp_set_record, kFpSetListsOffset, lists);
        storage_set_i32(fp_set_record, kFpSetCountOffset, (int32_t)count);
    } else {
        files = load_suffix_set(fp_set_record, kFpSetFilesOffset);
        lists = storage_get_address(fp_set_record, kFpSetListsOffset);
    }

    YamlTokenReader reader;
    if (!yaml_reader_open(&reader, path, "[0092] Failed to initialize parser!", "[0093] Failed to open file!",
                          err))
        return kYamlReadFailed;
    bool ok = true;
    FpEntryTracker tracker;
    FpField field = kFpNone;
    FpEntry* entry = nullptr;
    // Borrowed from the FpEntry that holds the copy, so it must not be freed here. While it is
    // null, patterns are neither stored nor checked.
    const char* current_file = nullptr;
    FpCheckState check;
    for (;;) {
        const char* text = nullptr;
        YamlTokenKind kind = yaml_reader_next(&reader, &text);
        if (kind == kYamlStreamEnd) break;
        if (tracker.follow(kind, text)) {
            entry = fp_entry_append();
            if (!entry) {
                ok = rulepack_error(err,
                                    "[0094] Something wrong with yaml generator. Not enough of memory for fp_rules");
                break;
            }
            // Keeps a value that comes before the first known key of this entry from being taken
            // for the last field of the one before.
            field = kFpNone;
            continue;
        }
        if (!tracker.inside) continue;
        if (kind == kYamlKeyScalar) {
            FpField selected = fp_field_of(text);
            if (selected != kFpNone) field = selected;
            continue;
        }
        if (kind != kYamlValueScalar) continue;
        // Inside the lambda each case can return its own success or failure, and the single test
        // after it leaves the loop by way of yaml_reader_close.
        ok = [&]() -> bool {
            switch (field) {
                case kFpFilename:
                    if (!entry)
                        return rulepack_error(err, "[0096] Something wrong with yaml generator. Not found fp rule info");
                    // A repeated filename replaces the earlier copy. current_file may still point
                    // to the freed text here, so it has to be set again before anything uses it.
                    free(entry->filename);
                    entry->filename = strdup(text);
                    if (!entry->filename)
                        return rulepack_error(
                            err, "[0095] Something wrong with yaml generator. Not enough of heap memory for fp_rules");
                    current_file = entry->filename;
                    check.filename = current_file;
                    // A record found for the previous file must not judge the samples of this one,
                    // so detection has to come between filename and the samples.
                    check.record = nullptr;
                    return true;
                case kFpDetection:
                    // The region record, or its comparison, comes first; the heap copy below is
                    // made in both modes, so that fp_entry_find has the text after a check as
                    // well.
                    if (current_file && !(mode == kYamlBuild
                                              ? add_fp_pattern(&files, lists, current_file, text, region, err)
                                              : check_fp_detection(&check, &files, lists, text, err)))
                        return false;
                    if (!entry)
                        return rulepack_error(err, "[0103] Something wrong with yaml generator. Not found fp rule info");
                    free(entry->detection);
                    entry->detection = strdup(text);
                    if (!entry->detection)
                        return rulepack_error(err, "[0103] Something wrong with yaml generator. Not found fp rule info");
                    return true;
                case kFpCheckRight:
                    // A build does not try the samples. They run in check mode against the records
                    // found in storage, which tests the stored patterns themselves.
                    return !(current_file && mode == kYamlCheck) || check_fp_sample(&check, text, true, err);
                case kFpCheckWrong: {
                    bool fine = !(current_file && mode == kYamlCheck) || check_fp_sample(&check, text, false, err);
                    // check_wrong ends the use of the file name in both modes, so it has to be the
                    // last of filename, detection, check_right and check_wrong. A later detection
                    // is stored in the entry but not added to or looked up in a list until a new
                    // filename appears.
                    current_file = nullptr;
                    check.filename = nullptr;
                    return fine;
                }
                case kFpId:
                    if (!entry)
                        return rulepack_error(err, "[0110] Something wrong with yaml generator. Not found fp rule info");
                    entry->fp_id = leading_int(text);
                    return true;
                case kFpNone:
                    break;
            }
            return true;
        }();
        if (!ok) break;
    }
    yaml_reader_close(&reader);
    return ok && !reader.failed ? 0 : kYamlReadFailed;
}

// Reads every token and drops it, so a scan error anywhere in the file is noticed, including parts
// that a reader with an early stop would not reach. The loop relies on kYamlStreamEnd arriving
// after an error too, with reader.failed telling the two endings apart.
bool yaml_scan_whole_file(const char* path, const char* init_failure, const char* open_failure,
                          RulepackError* err) {
    YamlTokenReader reader;
    if (!yaml_reader_open(&reader, path, init_failure, open_failure, err)) return false;
    const char* text = nullptr;
    while (yaml_reader_next(&reader, &text) != kYamlStreamEnd) {
    }
    yaml_reader_close(&reader);
    return !reader.failed;
}
