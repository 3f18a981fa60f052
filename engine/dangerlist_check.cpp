/*
 * Turns a path into the hash name of a list entry and asks whether that entry exists in an already
 * open directory. The joined path is tried first; only if it has no entry and is a symbolic link
 * is its target tried. Failures on the way, such as a failed join or readlink, count as not
 * listed.
 */
#include "engine/dangerlist_check.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/path_text.h"
#include "engine/sha256_text.h"

namespace {

bool has_entry_for(const char* path, int dir_fd) {
    char name[kSha256HexLength + 1];
    sha256_hex_text(path, name);
    struct stat st;
    // Only existence matters, not content. With flags 0 an entry that is itself a link is
    // followed, so a dangling one does not count.
    return fstatat(dir_fd, name, &st, 0) == 0;
}

}  // namespace

int dangerlist_check(const char* path, const char* base_path, int dir_fd) {
    if (dir_fd < 0 || path == nullptr) return 0;
    char base_dir[kPathBufferSize];
    // dirname may modify its argument, so it works on a copy; strncpy leaves a full buffer
    // unterminated, hence the next line.
    strncpy(base_dir, base_path ? base_path : "", sizeof base_dir - 1);
    base_dir[sizeof base_dir - 1] = '\0';
    const char* directory = dirname(base_dir);

    char joined[kPathBufferSize];
    if (path_join(path, directory, joined, sizeof joined) == nullptr) return 0;
    if (has_entry_for(joined, dir_fd)) return 1;

    struct stat st;
    if (lstat(joined, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char target[kPathBufferSize];
    ssize_t n = readlink(joined, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    if (target[0] == '/') return has_entry_for(target, dir_fd) ? 1 : 0;

    // A relative target is taken from the link's own directory.
    char link_dir[kPathBufferSize];
    const char* last_slash = strrchr(joined, '/');
    if (last_slash == nullptr) {
        strcpy(link_dir, "/");
    } else {
        // For a link directly under the root, such as "/l", the slash itself is kept; "/a/l" gives
        // length 2 and "/a".
        size_t length = last_slash == joined ? 1 : static_cast<size_t>(last_slash - joined);
        memcpy(link_dir, joined, length);
        link_dir[length] = '\0';
    }
    char resolved[kPathBufferSize];
    if (path_join(target, link_dir, resolved, sizeof resolved) == nullptr) return 0;
    return has_entry_for(resolved, dir_fd) ? 1 : 0;
}
