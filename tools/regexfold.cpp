// regexfold: folds the administrator's list of regular expressions, one per line, into one
// precompiled PCRE pattern that the module loads as its administrator regex.
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/vexa_paths.h"

namespace {

enum { kOvectorSize = 30, kExitFailure = 255 };

[[noreturn]] void regexfold_fail(const char* format, const char* arg) {
    fprintf(stderr, format, arg);
    fputc('\n', stderr);
    exit(kExitFailure);
}

// Drops a trailing line end: the last character, then the one before it, when either is a
// line feed or carriage return (so CR/LF and LF lines give the same text).
void strip_line_end(char* line) {
    size_t len = strlen(line);
    if (len == 0) return;
    char last = line[len - 1];
    char before = len > 1 ? line[len - 2] : 0;
    if (last == '\n' || last == '\r') line[len - 1] = 0;
    if (len > 1 && (before == '\n' || before == '\r')) line[len - 2] = 0;
}

// Appends one expression: the first becomes "(line)", every later one "|line". The caller
// sized the buffer for twice the input, which always holds the folded text.
void append_alternative(char* pattern, size_t* used, const char* line) {
    size_t len = strlen(line);
    if (*used == 0) {
        pattern[(*used)++] = '(';
        memcpy(pattern + *used, line, len);
        *used += len;
        pattern[(*used)++] = ')';
    } else {
        pattern[(*used)++] = '|';
        memcpy(pattern + *used, line, len);
        *used += len;
    }
    pattern[*used] = 0;
}

// The compiled bytes go to a temporary file that is renamed over the output, so a PHP
// process never maps a half-written pattern.
void write_compiled(const char* output_path, const void* bytes, size_t size) {
    char temp_path[4096];
    int n = snprintf(temp_path, sizeof temp_path, "%s.tmp", output_path);
    if (n < 0 || (size_t)n >= sizeof temp_path) regexfold_fail("Can't write data for %s regex", output_path);
    FILE* out = fopen(temp_path, "wb");
    if (!out) regexfold_fail("Can't write data for %s regex", output_path);
    size_t written = fwrite(bytes, 1, size, out);
    int close_status = fclose(out);
    if (written != size || close_status != 0) {
        unlink(temp_path);
        regexfold_fail("Can't write data for %s regex", output_path);
    }
    chmod(temp_path, 0644);
    if (rename(temp_path, output_path) != 0) {
        unlink(temp_path);
        regexfold_fail("Can't write data for %s regex", output_path);
    }
}

void compile_and_write(const char* pattern_text, const char* output_path, const char* test_text) {
    const char* error = nullptr;
    int error_offset = 0;
    pcre* code = pcre_compile(pattern_text, 0, &error, &error_offset, nullptr);
    if (!code) regexfold_fail("Can't compile %s regex", output_path);
    size_t size = 0;
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size) != 0 || size == 0) {
        pcre_free(code);
        regexfold_fail("Can't get info for %s regex", output_path);
    }
    void* copy = calloc(1, size);
    if (!copy) {
        pcre_free(code);
        regexfold_fail("Can't allocate data for %s regex", output_path);
    }
    memcpy(copy, code, size);
    write_compiled(output_path, copy, size);
    free(copy);
    if (test_text) {
        int ovector[kOvectorSize];
        int rc = pcre_exec(code, nullptr, test_text, (int)strlen(test_text), 0, PCRE_NO_START_OPTIMIZE,
                           ovector, kOvectorSize);
        printf(rc > 0 ? "%s match\n" : "%s no match\n", test_text);
    }
    pcre_free(code);
}

}  // namespace

int main(int argc, char** argv) {
    const char* input_path = VEXA_ADMIN_REGEX_SOURCE_PATH;
    const char* output_path = VEXA_ADMIN_REGEX_PATH;
    // A missing or empty list must leave no stale pattern behind.
    unlink(output_path);
    const char* test_text = argc > 1 ? argv[1] : nullptr;

    struct stat st;
    if (stat(input_path, &st) != 0 || st.st_size <= 0) return 0;
    size_t size = (size_t)st.st_size;

    char* line = (char*)calloc(1, size + 1);
    if (!line) regexfold_fail("Can't allocate memory for file reading", output_path);
    char* pattern = (char*)calloc(2, size + 1);
    if (!pattern) regexfold_fail("Can't allocate memory for file reading. Second buffer", output_path);
    FILE* in = fopen(input_path, "r");
    if (!in) regexfold_fail("Can't open file for reading", output_path);

    // Only the bytes seen by stat are folded, so a list that grows meanwhile cannot
    // overrun the buffers.
    size_t consumed = 0;
    size_t used = 0;
    while (consumed < size && fgets(line, (int)(size - consumed + 1), in)) {
        consumed += strlen(line);
        strip_line_end(line);
        if (line[0] == 0) continue;
        append_alternative(pattern, &used, line);
    }
    if (used > 0) compile_and_write(pattern, output_path, test_text);
    fclose(in);
    free(line);
    free(pattern);
    return 0;
}
