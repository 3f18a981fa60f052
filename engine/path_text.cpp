/*
 * Rewrites path texts in three layers: resolve_path calls path_join, and path_join calls
 * path_normalize. The work is done in stack buffers of kPathBufferSize bytes and nothing is
 * allocated. A relative path that grows too long when joined is refused, whereas the last copy
 * into the caller's buffer is cut to fit.
 */
#include "engine/path_text.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxPathChars = kPathBufferSize - 1;

void copy_cut(const char* text, char* out, size_t out_size) {
    size_t n = strnlen(text, out_size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

char* path_normalize(const char* path, char* out) {
    if (path == nullptr || out == nullptr) return nullptr;
    size_t n = 0;
    for (size_t i = 0; path[i] != '\0'; ++i) {
        char c = path[i];
        if (c == '/') {
            if (path[i + 1] == '/') continue;
            if (path[i + 1] == '\0') {
                if (n != 0) continue;  // the root alone keeps its slash
            } else if (path[i + 1] == '.' && path[i + 2] == '/') {
                i += 1;  // the following '/' is handled by the next round
                continue;
            } else if (path[i + 1] == '.' && path[i + 2] == '.' && path[i + 3] == '/') {
                while (n > 0 && out[n - 1] != '/') --n;
                // Drops the slash before the removed segment too, since the slash after ".." is
                // written in the next round: "/a/b/../c" shrinks to "/a" here and then gains "/c".
                if (n > 0) --n;
                i += 2;
                continue;
            }
        }
        if (n >= kMaxPathChars) return nullptr;
        out[n++] = c;
    }
    out[n] = '\0';
    return out;
}

char* path_join(const char* path, const char* base_dir, char* out, size_t out_size) {
    if (path == nullptr || out == nullptr || out_size == 0) return nullptr;
    char joined[kPathBufferSize];
    char normal[kPathBufferSize];
    if (path[0] == '/') {
        const char* result = path_normalize(path, normal) ? normal : path;
        copy_cut(result, out, out_size);
        return out;
    }
    if (path_normalize(base_dir ? base_dir : "", joined) == nullptr) return nullptr;
    size_t base_length = strlen(joined);
    size_t path_length = strlen(path);
    size_t slash = base_length > 0 ? 1 : 0;
    // The bound keeps one byte for the terminator that the memcpy below copies. With a
    // 10-character base and the slash, up to 4,084 path characters fit.
    if (path_length >= kPathBufferSize - base_length - slash) return nullptr;
    if (slash) joined[base_length] = '/';
    memcpy(joined + base_length + slash, path, path_length + 1);
    if (path_normalize(joined, normal) == nullptr) return nullptr;
    copy_cut(normal, out, out_size);
    return out;
}

int resolve_path(const char* path, const char* base_dir, char* out, size_t out_size) {
    char joined[kPathBufferSize];
    if (path_join(path, base_dir, joined, sizeof joined) == nullptr) return 1;
    char resolved[PATH_MAX > kPathBufferSize ? PATH_MAX : kPathBufferSize];
    if (realpath(joined, resolved) == nullptr) {
        // realpath fails for a file that does not exist, for instance, so the caller still gets
        // the joined text along with the 1.
        if (out != nullptr && out_size > 0) copy_cut(joined, out, out_size);
        return 1;
    }
    if (out == nullptr || out_size == 0) return 1;
    copy_cut(resolved, out, out_size);
    return 0;
}
