#include "engine/admin_regex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/vexa_paths.h"

namespace {

constexpr size_t kRegexPathSize = 4096;
constexpr int kPcreOvectorSize = 30;
// Zeroed bytes behind the image, so that a file shorter than PCRE's pattern header is
// still read inside the buffer when its size is queried (and then refused).
constexpr size_t kPatternHeaderSlack = 256;

pcre* g_pattern = nullptr;
int64_t g_mtime_ns = 0;
int g_enabled = 0;
// A copy, not the caller's pointer: the settings text it comes from is freed when the
// settings are read again.
char g_dangerlist_path_text[kRegexPathSize];
const char* g_dangerlist_path = nullptr;
int g_dangerlist_fd = -1;

// Whether the bytes are one whole compiled pattern: PCRE knows its magic and byte order,
// and the size it records is exactly the file's size.
bool is_whole_pattern(const void* bytes, size_t size) {
    size_t recorded = 0;
    if (pcre_fullinfo(static_cast<const pcre*>(bytes), nullptr, PCRE_INFO_SIZE, &recorded) != 0) return false;
    return recorded == size;
}

}  // namespace

// The base path that request start passes is ignored on purpose: the compiled regex is the
// administrator's, and a path under the user's home would let the user choose it.
void admin_regex_reload(const char* /*base_path*/) {
    admin_regex_reload_file(VEXA_ADMIN_REGEX_PATH);
}

void admin_regex_reload_file(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size <= 0) return;
    int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (mtime_ns <= g_mtime_ns) return;
    // Remembered before reading: a failed read is not retried until the file changes.
    g_mtime_ns = mtime_ns;
    admin_regex_free();
    size_t size = static_cast<size_t>(st.st_size);
    auto* buffer = static_cast<unsigned char*>(std::calloc(1, size + kPatternHeaderSlack));
    if (buffer == nullptr) return;
    FILE* file = std::fopen(path, "rb");
    size_t got = 0;
    if (file != nullptr) {
        got = std::fread(buffer, 1, size, file);
        std::fclose(file);
    }
    if (got != size || !is_whole_pattern(buffer, size)) {
        std::free(buffer);
        return;
    }
    g_pattern = reinterpret_cast<pcre*>(buffer);
}

void admin_regex_free() {
    std::free(g_pattern);
    g_pattern = nullptr;
}

void admin_regex_set_enabled(int flag) {
    g_enabled = flag;
}
const pcre* admin_regex_pattern() {
    return g_pattern;
}
int admin_regex_enabled() {
    return g_enabled;
}

int admin_regex_match(const char* text, int length) {
    if (g_enabled == 0 || g_pattern == nullptr || text == nullptr) return 0;
    int ovector[kPcreOvectorSize];
    int rc =
        pcre_exec(g_pattern, nullptr, text, length, 0, PCRE_NO_START_OPTIMIZE, ovector, kPcreOvectorSize);
    return rc > 0 ? 1 : 0;
}

void dangerlist_open(const char* path) {
    g_dangerlist_path = nullptr;
    if (path != nullptr) {
        std::snprintf(g_dangerlist_path_text, sizeof g_dangerlist_path_text, "%s", path);
        g_dangerlist_path = g_dangerlist_path_text;
    }
    if (g_dangerlist_fd >= 0) close(g_dangerlist_fd);
    g_dangerlist_fd = -1;
    if (path == nullptr || path[0] == '\0') return;
    g_dangerlist_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

const char* dangerlist_path() {
    return g_dangerlist_path;
}
int dangerlist_fd() {
    return g_dangerlist_fd;
}
