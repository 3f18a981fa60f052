/*
 * Filters the environment down to a fixed set of names and holds the matches in one list shared by
 * the whole process. A collect empties that list, walks the given array or, when it is null, the
 * bytes of /proc/self/environ, and sends each entry through the name lookup before appending it.
 * The lookup reads a hash table filled during static initialization. The list then stays as it is
 * until the next append, collect or release.
 */
#include "engine/server_vars.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

const char* const kServerVarNames[kServerVarCount] = {
    "HTTP_HOST",        "SERVER_NAME",         "SERVER_PORT",     "REMOTE_ADDR",        "REQUEST_SCHEME",
    "SCRIPT_URI",       "SCRIPT_NAME",         "PHPE_SCRIPT_URI", "PHPE_DOCUMENT_ROOT", "HTTP_REPEATER_HASH",
    "HTTP_TEST_SUITE",  "SCRIPT_FILENAME",     "DOCUMENT_ROOT",   "REQUEST_URI",        "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_URI", "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",  "PHPE_SERVER_NAME",   "QUERY_STRING",
    "HTTP_JENKINS_JOB"};

namespace {

// Checked before name_cell runs, because that reads name[1] and name[length - 1]. A name added to
// the table must fit these bounds or the lookup rejects it.
constexpr size_t kNameMin = 9;
constexpr size_t kNameMax = 20;
constexpr size_t kReadChunk = 4096;

TextList g_server_vars;

// Exact lookup: a perfect hash over the length, the second and the last character picks
// one candidate (the 21 names fill 21 distinct cells of 64), compared byte for byte.
constexpr unsigned kNameCells = 64;

// For "HTTP_HOST": 9 * 6 + 'T' (84) * 4 + 'T' (84) = 474, and 474 & 63 gives cell 26.
unsigned name_cell(const char* name, size_t length) {
    return (static_cast<unsigned>(length) * 6u + static_cast<unsigned char>(name[1]) * 4u +
            static_cast<unsigned char>(name[length - 1])) &
           (kNameCells - 1);
}

struct NameIndex {
    signed char cell[kNameCells];
    NameIndex() {
        memset(cell, -1, sizeof cell);
        // A later name overwrites an earlier one in the same cell without notice, so any change to
        // the names or the formula must keep the cells distinct.
        for (int i = 0; i < kServerVarCount; ++i)
            cell[name_cell(kServerVarNames[i], strlen(kServerVarNames[i]))] = static_cast<signed char>(i);
    }
};

const NameIndex g_index;

// An entry without "=" counts as a name in full, so a bare "SERVER_NAME" is kept too.
void offer(const char* entry, size_t length) {
    const char* equals = static_cast<const char*>(memchr(entry, '=', length));
    size_t name_length = equals ? static_cast<size_t>(equals - entry) : length;
    if (server_var_name_lookup(entry, name_length) != nullptr) server_vars_append(entry, length);
}

}  // namespace

const char* server_var_name_lookup(const char* name, size_t length) {
    if (name == nullptr || length < kNameMin || length > kNameMax) return nullptr;
    int i = g_index.cell[name_cell(name, length)];
    // Other names can hash to an occupied cell. Comparing lengths first keeps memcmp within the
    // table's string.
    if (i < 0 || strlen(kServerVarNames[i]) != length || memcmp(kServerVarNames[i], name, length) != 0)
        return nullptr;
    return kServerVarNames[i];
}

int server_var_is_kept(const char* entry, size_t length) {
    if (entry == nullptr) return 0;
    const char* equals = static_cast<const char*>(memchr(entry, '=', length));
    size_t name_length = equals ? static_cast<size_t>(equals - entry) : length;
    return server_var_name_lookup(entry, name_length) ? 1 : 0;
}

void server_vars_append(const char* text, size_t length) {
    if (length > static_cast<size_t>(kTextListTextMax)) length = kTextListTextMax;
    textlist_append(&g_server_vars, text, nullptr, static_cast<int32_t>(length));
}

void server_vars_collect_from(char* const* environment) {
    // Emptied before anything can fail, so an unreadable /proc/self/environ leaves an empty list
    // and not the previous entries.
    textlist_free(&g_server_vars);
    if (environment != nullptr) {
        for (char* const* entry = environment; *entry != nullptr; ++entry) offer(*entry, strlen(*entry));
        return;
    }
    char* data = nullptr;
    ssize_t size = read_entire_file("/proc/self/environ", &data);
    if (size < 0) return;
    size_t position = 0;
    while (position < static_cast<size_t>(size)) {
        const char* entry = data + position;
        size_t rest = static_cast<size_t>(size) - position;
        const char* end = static_cast<const char*>(memchr(entry, '\0', rest));
        // The buffer has no terminator of its own, so the last entry may end at the buffer's end.
        // With "A=1\0B=2" (7 bytes) the entries have length 3 at positions 0 and 4, and position 8
        // ends the loop.
        size_t length = end ? static_cast<size_t>(end - entry) : rest;
        offer(entry, length);
        position += length + 1;
    }
    free(data);
}

void server_vars_collect() {
    server_vars_collect_from(environ);
}

void server_vars_release() {
    textlist_free(&g_server_vars);
}

void server_vars_free() {
    textlist_free(&g_server_vars);
}

const TextList* server_vars_list() {
    return &g_server_vars;
}

// Reads until end of file without asking for the size, since /proc files report 0. The caller
// frees the buffer, also when the length is 0.
ssize_t read_entire_file(const char* path, char** out) {
    if (path == nullptr || out == nullptr) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t capacity = kReadChunk;
    size_t used = 0;
    char* buffer = static_cast<char*>(malloc(capacity));
    while (buffer != nullptr) {
        // Grows before reading, because a read of 0 bytes returns 0 and would pass for end of
        // file. A file of exactly 4096 bytes therefore grows the buffer to 8192 before the read
        // that finds the end.
        if (used == capacity) {
            // Kept in a second pointer because a failed realloc leaves the old block allocated,
            // and it must still be freed.
            char* bigger = static_cast<char*>(realloc(buffer, capacity * 2));
            if (bigger == nullptr) {
                free(buffer);
                buffer = nullptr;
                break;
            }
            buffer = bigger;
            capacity *= 2;
        }
        ssize_t n = read(fd, buffer + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            free(buffer);
            buffer = nullptr;
            break;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    if (buffer == nullptr) return -1;
    *out = buffer;
    return static_cast<ssize_t>(used);
}
