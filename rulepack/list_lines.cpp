/*
 * Parses single lines of text lists into buffers the caller supplies: URL keys, parameter names
 * with list flags, patterns with an optional log mode, and file entries. All but the parameter
 * parser share one trimming helper. Results are cut to kListLineSize - 1 characters, so an output
 * buffer of kListLineSize bytes is enough. The return value tells whether the line gave a usable
 * entry.
 */
#include "rulepack/list_lines.h"

#include <cstring>

#include "formats/storage_records.h"

namespace {

bool is_trailing_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Copies line without its leading spaces and trailing white space into out; the length.
size_t trim_line(const char* line, char* out, bool leading_any_space) {
    while (*line == ' ' || (leading_any_space && (*line == '\n' || *line == '\r' || *line == '\t'))) ++line;
    size_t len = strnlen(line, kListLineSize - 1);
    while (len > 0 && is_trailing_space(line[len - 1])) --len;
    memcpy(out, line, len);
    out[len] = 0;
    return len;
}

struct ListWord {
    const char* word;
    uint32_t flag;
};

constexpr ListWord kListWords[] = {
    {"suspicious_files_list", kListFlagSuspiciousFiles},
    {"black_urls_list", kListFlagBlackUrls},
    {"rce_patterns_list", kListFlagRcePatterns},
    {"log_check_list", kListFlagLogCheck},
};

bool ends_word(char c) {
    return c == 0 || c == ',' || c == ' ' || c == '\n' || c == '\r';
}

}  // namespace

bool black_url_key(const char* line, char* out) {
    return trim_line(line, out, false) >= 2;
}

bool params_line_parse(const char* line, char* name, uint32_t* flags) {
    *flags = 0;
    name[0] = 0;
    while (*line == ' ') ++line;
    const char* end = line;
    while (*end && *end != ':' && *end != ' ') ++end;
    // A name needs a delimiter behind it: "id" alone is refused and leaves name empty, while "id:"
    // is accepted with no flags.
    if (*end == 0) return false;
    size_t name_len = (size_t)(end - line);
    if (name_len >= kListLineSize) name_len = kListLineSize - 1;
    memcpy(name, line, name_len);
    name[name_len] = 0;

    const char* p = end;
    while (*p) {
        while (*p == ' ' || *p == ':') ++p;
        if (*p == 0) break;
        const char* word = p;
        while (!ends_word(*p)) ++p;
        size_t word_len = (size_t)(p - word);
        // Only whole words match, and their flags add up; an unknown word is ignored.
        for (const ListWord& w : kListWords)
            if (strlen(w.word) == word_len && memcmp(w.word, word, word_len) == 0) *flags |= w.flag;
        if (*p) ++p;  // past the delimiter
    }
    return true;
}

bool rce_line_parse(const char* line, char* text, int32_t* log_only) {
    char trimmed[kListLineSize];
    size_t len = trim_line(line, trimmed, false);
    *log_only = 0;
    if (len < 2) return false;
    const char* first = strchr(trimmed, '|');
    const char* second = first ? strchr(first + 1, '|') : nullptr;
    if (!second) {
        memcpy(text, trimmed, len + 1);
        return true;
    }
    // For "a|log|b" the bars are at 1 and 5, so the mode is 3 long, log_only becomes 1 and text is
    // "b"; what precedes the first bar is dropped.
    size_t mode_len = (size_t)(second - first - 1);
    *log_only = (mode_len == 3 && memcmp(first + 1, "log", 3) == 0) ? 1 : 0;
    strcpy(text, second + 1);
    return true;
}

bool suspicious_line_entry(const char* line, char* entry) {
    char cut[kListLineSize];
    size_t len = strnlen(line, kListLineSize - 1);
    memcpy(cut, line, len);
    cut[len] = 0;
    // Cutting before the trim also removes the blanks in front of the hash: "a.php # x" gives
    // "a.php", and a line with only a comment gives false.
    if (char* hash = strchr(cut, '#')) *hash = 0;
    return trim_line(cut, entry, true) > 0;
}
