/*
 * Turns plain text lists into a URL map, per-function flags, a linked pattern list and suffix
 * sets, one line at a time: fgets, a parser from list_lines, then a copy or an update in place.
 * Suffix lists pass through one process-wide heap list, which reduces entries by suffix across
 * files before suspicious_list_to_set moves them into a set. Because that list is shared, two uses
 * must not overlap, and it has to be cleared between unrelated ones.
 */
#include "rulepack/list_readers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/storage_records.h"
#include "engine/suffix_set.h"
#include "rulepack/list_lines.h"
#include "rulepack/rulepack_fail.h"
#include "rulepack/stored_pattern.h"
#include "shared-storage/storage_arena.h"
#include "shared-storage/string_map.h"

namespace {

// Owns its cells and their texts; suspicious_list_add and suspicious_list_clear free them.
SuspiciousEntry* g_list_head = nullptr;

bool ends_with(const char* text, const char* suffix) {
    size_t text_len = strlen(text);
    size_t suffix_len = strlen(suffix);
    // The length test comes first so that the subtraction cannot wrap: "index.php" and ".php"
    // compare from offset 9 - 4 = 5.
    return suffix_len <= text_len && memcmp(text + text_len - suffix_len, suffix, suffix_len) == 0;
}

// Adds an entry unless an existing one already ends it; drops the existing entries that
// the new one ends. So the list never holds an entry that is a suffix of another.
bool suspicious_list_add(const char* path, const char* entry, RulepackError* err) {
    if (g_list_head) {
        // Once the list has a cell, an entry without a dot is passed over, which counts as
        // success.
        if (!strchr(entry, '.')) return true;
        SuspiciousEntry** link = &g_list_head;
        while (*link) {
            SuspiciousEntry* cell = *link;
            // With "ab.php" listed, a new "b.php" removes it and is appended below. An equal entry
            // also matches here, so a duplicate moves to the end of the list.
            if (ends_with(cell->text, entry)) {
                *link = cell->next;
                free(cell->text);
                free(cell);
                // The unlink has already made *link the following cell, so advancing as well would
                // skip one.
                continue;
            }
            // No cell can have been removed before this return: a removed cell would end in entry
            // and so in this cell too, and the list holds no such pair.
            if (ends_with(entry, cell->text)) return true;
            link = &cell->next;
        }
    }
    // calloc leaves next null, which the walk to the tail relies on.
    SuspiciousEntry* cell = static_cast<SuspiciousEntry*>(calloc(1, sizeof *cell));
    if (!cell) return rulepack_error(err, "[0003] Something wrong in preparing susp file list %s", path);
    cell->text = strdup(entry);
    if (!cell->text) {
        free(cell);
        return rulepack_error(err, "[0004] Something wrong in preparing susp file list %s and %s", path, entry);
    }
    SuspiciousEntry** tail = &g_list_head;
    while (*tail) tail = &(*tail)->next;
    *tail = cell;
    return true;
}

}  // namespace

bool read_black_urls(const char* path, StrMap* black_url_map, void* region, RulepackError* err) {
    FILE* file = fopen(path, "r");
    if (!file) return true;
    bool ok = true;
    char line[kListLineSize];
    char key[kListLineSize];
    const int32_t present = 1;
    while (ok && fgets(line, sizeof line, file)) {
        if (!black_url_key(line, key)) continue;
        // The key buffer is overwritten by the next line, so the map is given a region copy. The
        // map serves as a set, with 1 as the value throughout.
        char* copy = brp_strdup(region, key);
        if (!copy)
            ok = rulepack_error(err, "[0002] Something wrong on url creation");
        else if (brp_strmap_put(black_url_map, copy, &present, sizeof present, region) != 0)
            ok = rulepack_error(err, "[0001] Something wrong on file or url init");
    }
    fclose(file);
    return ok;
}

void read_params_patterns(const char* path, StrMap* function_map) {
    FILE* file = fopen(path, "r");
    if (!file) return;
    char line[kListLineSize];
    char name[kListLineSize];
    uint32_t flags = 0;
    while (fgets(line, sizeof line, file)) {
        if (!params_line_parse(line, name, &flags) || flags == 0) continue;
        // The flags byte is changed in place inside the map's value, so the map must be filled
        // beforehand; a name it lacks is ignored, and a later line for the same name replaces the
        // earlier flags.
        char* category = static_cast<char*>(strmap_get(function_map, name));
        if (category) category[kCategoryListFlagsOffset] = (char)(kCategoryListFlagsBase + flags);
    }
    fclose(file);
}

// Null stands alike for an unreadable file, a file with no usable line and a failed allocation.
void* read_rce_patterns(const char* path, void* region) {
    FILE* file = fopen(path, "r");
    if (!file) return nullptr;
    char line[kListLineSize];
    char text[kListLineSize];
    int32_t log_only = 0;
    void* first = nullptr;
    void* last = nullptr;
    while (fgets(line, sizeof line, file)) {
        if (!rce_line_parse(line, text, &log_only)) continue;
        void* record = brp_calloc(region, 1, (int32_t)kStorageRcePatternSize);
        char* text_copy = record ? brp_strdup(region, text) : nullptr;
        if (!text_copy) {
            // An unusable list is dropped whole rather than kept in part.
            first = nullptr;
            break;
        }
        StoredPattern pattern;
        compile_regex_blob(text, &pattern, region);
        storage_set_address(record, kRcePatternTextOffset, text_copy);
        storage_set_address(record, kRcePatternCodeOffset, pattern.code);
        storage_set_u64(record, kRcePatternCodeSizeOffset, pattern.code_size);
        storage_set_address(record, kRcePatternStudyOffset, pattern.study);
        storage_set_u64(record, kRcePatternStudySizeOffset, pattern.study_size);
        storage_set_i32(record, kRcePatternStatusOffset, pattern.status);
        storage_set_i32(record, kRcePatternLogOnlyOffset, log_only);
        // A record is linked only after its fields are set, and at the tail, to keep file order.
        if (last)
            storage_set_address(last, kRcePatternNextOffset, record);
        else
            first = record;
        last = record;
    }
    fclose(file);
    return first;
}

bool read_suspicious_list(const char* path, RulepackError* err) {
    FILE* file = fopen(path, "r");
    if (!file) return true;
    char line[kListLineSize];
    char entry[kListLineSize];
    bool ok = true;
    while (ok && fgets(line, sizeof line, file)) {
        if (suspicious_line_entry(line, entry)) ok = suspicious_list_add(path, entry, err);
    }
    fclose(file);
    return ok;
}

// The cells still belong to the list: a later add may free some and a clear frees them all, so do
// not hold the pointer across either.
const SuspiciousEntry* suspicious_list_first() {
    return g_list_head;
}

void suspicious_list_to_set(SuffixSet* set, void* region) {
    if (!g_list_head) return;
    uint32_t count = 0;
    // The set is sized before the first insert, hence the separate counting pass.
    for (SuspiciousEntry* cell = g_list_head; cell; cell = cell->next) ++count;
    suffix_set_init(set, count, region);
    for (SuspiciousEntry* cell = g_list_head; cell; cell = cell->next)
        suffix_set_insert(set, cell->text, strlen(cell->text));
}

void suspicious_list_clear() {
    while (g_list_head) {
        SuspiciousEntry* cell = g_list_head;
        g_list_head = cell->next;
        free(cell->text);
        free(cell);
    }
}

bool read_exclude_files(const char* path, SuffixSet* set, void* region, RulepackError* err) {
    // Entries left from an earlier use would otherwise join this set or suppress some of its
    // entries.
    suspicious_list_clear();
    bool ok = read_suspicious_list(path, err);
    if (ok) suspicious_list_to_set(set, region);
    suspicious_list_clear();
    return ok;
}
