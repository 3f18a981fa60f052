// Process-chain description from /proc.
#include "module/process_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kEntryRoom = 1024;
// This is one less than kProcCmdlineRoom, so read_small can still put a terminator behind a full
// read; raising it means raising that room as well.
constexpr size_t kReadBytes = 511;
// More ancestors than this is no real chain; the walk also stops at a repeated pid.
constexpr size_t kMaxChain = 512;
constexpr size_t kPathRoom = 4096;

// Up to 511 bytes of a /proc file; -1 when it cannot be opened or read.
ssize_t read_small(const char* path, char* buf) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        // One successful read is taken as the whole text: a longer file is cut at 511 bytes, and
        // an empty one gives 0 and an empty string.
        n = read(fd, buf, kReadBytes);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

// Parent id from a stat line: fields are counted from the last ")", since the command
// name may hold blanks and parentheses.
bool parse_stat_parent(const char* stat, pid_t* parent) {
    // For "7 (a) b) S 3" the search lands on the parenthesis after b, so the state is S and the
    // parent 3. A search from the front would take b for the state and fail on the next character.
    const char* close_paren = strrchr(stat, ')');
    if (close_paren == nullptr) return false;
    char state;
    long long ppid;
    if (sscanf(close_paren + 1, " %c %lld", &state, &ppid) != 2) return false;
    *parent = static_cast<pid_t>(ppid);
    return true;
}

// "<root>/<pid>/<name>"; false when it does not fit.
bool proc_path(char (&path)[kPathRoom], const char* root, pid_t pid, const char* name) {
    int n = snprintf(path, sizeof path, "%s/%d/%s", root, static_cast<int>(pid), name);
    // snprintf gives the length it wanted to write, so a result equal to the room already means a
    // cut path.
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

}  // namespace

int proc_read_cmdline(char* buf, size_t size, pid_t* parent, pid_t pid) {
    return proc_read_cmdline_in(kProcRoot, buf, size, parent, pid);
}

int proc_read_cmdline_in(const char* root, char* buf, size_t size, pid_t* parent, pid_t pid) {
    // read_small is not told the size and may write 512 bytes, so a smaller buffer is refused
    // before anything is opened.
    if (buf == nullptr || size < kProcCmdlineRoom) return -1;
    char path[kPathRoom];
    if (!proc_path(path, root, pid, "cmdline")) return -1;
    ssize_t n = read_small(path, buf);
    if (n < 0) return -1;
    // Zero bytes between arguments become blanks; the one after the last stays.
    for (ssize_t i = 0; i + 1 < n; ++i)
        if (buf[i] == '\0') buf[i] = ' ';
    if (parent == nullptr) return 0;
    if (!proc_path(path, root, pid, "stat")) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // The command line is already in buf, so a stat file that cannot be opened still counts as
    // success and leaves *parent as the caller set it. Text that does not parse ends the same way.
    if (fd < 0) return 0;
    char stat[kReadBytes + 1];
    ssize_t m;
    do {
        m = read(fd, stat, kReadBytes);
    } while (m < 0 && errno == EINTR);
    close(fd);
    if (m < 0) return -1;
    stat[m] = '\0';
    parse_stat_parent(stat, parent);
    return 0;
}

long long proc_fd_fifo_inode(pid_t pid, int fd) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
    struct stat st;
    // stat follows the /proc link to the open file itself, so two processes holding the ends of
    // one pipe get the same inode here.
    if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    return static_cast<long long>(st.st_ino);
}

// In a shell line such as "a | php" both processes are children of the shell, so the writer is
// looked for among the children of the parent's main thread, and the first match in list order
// wins. The inode must be a real one, since -1 is also the answer of a failed lookup.
pid_t proc_find_pipe_writer(int fd, long long inode, pid_t parent) {
    char path[80];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(parent),
             static_cast<int>(parent));
    char list[kReadBytes + 1];
    if (read_small(path, list) < 0) return -1;
    pid_t self = getpid();
    const char* p = list;
    for (;;) {
        char* end;
        errno = 0;
        long long id = strtoll(p, &end, 10);
        // At the end of the list strtoll finds no digits and does not move; without this exit the
        // loop would never end.
        if (end == p || errno != 0) return -1;
        p = end;
        if (id != self && id > 0 && proc_fd_fifo_inode(static_cast<pid_t>(id), fd) == inode)
            return static_cast<pid_t>(id);
    }
}

size_t proc_chain_format(char* out, size_t room, pid_t first_pid, long long inode, int pipe_flag) {
    return proc_chain_format_in(kProcRoot, out, room, first_pid, inode, pipe_flag);
}

size_t proc_chain_format_in(const char* root, char* out, size_t room, pid_t first_pid, long long inode,
                            int pipe_flag) {
    if (out == nullptr || room == 0) return 0;
    out[0] = '\0';
    size_t used = 0;
    pid_t self = getpid();
    char own_cmd[kProcCmdlineRoom] = "";
    bool own_read = false;
    pid_t seen[kMaxChain];
    size_t seen_count = 0;
    bool first = true;
    // The climb ends at parent 0, which is what the topmost process reports and also what stays in
    // place when no parent could be read.
    for (pid_t pid = first_pid; pid > 0;) {
        for (size_t i = 0; i < seen_count; ++i)
            if (seen[i] == pid) return used;
        if (seen_count == kMaxChain) return used;
        seen[seen_count++] = pid;

        char cmd[kProcCmdlineRoom];
        // Reset before every read: a parent that cannot be read must end the walk, not
        // repeat the previous one.
        pid_t parent = 0;
        if (proc_read_cmdline_in(root, cmd, sizeof cmd, &parent, pid) != 0) break;
        char entry[kEntryRoom];
        long long id = pid;
        // Only the first entry can tell where standard input comes from; the ancestors above it
        // get the plain form.
        if (first && inode >= 0) {
            if (pipe_flag)
                snprintf(entry, sizeof entry, "{PID:%lld;CMD:[<dead process via pipe %llu> | %s]}", id,
                         static_cast<unsigned long long>(inode), cmd);
            else
                snprintf(entry, sizeof entry, "{PID:%lld;CMD:[%s < FILE(INO:%llu)]}", id, cmd,
                         static_cast<unsigned long long>(inode));
        } else if (first && pid != self) {
            if (!own_read) own_read = proc_read_cmdline_in(root, own_cmd, sizeof own_cmd, nullptr, self) == 0;
            // When the walk starts at a pipe's writer, this process is not among the writer's
            // ancestors, so it is named here as the reading side. Its text stays empty when it
            // cannot be read.
            snprintf(entry, sizeof entry, "{PID:%lld;CMD:[%s | %s]}", id, cmd, own_cmd);
        } else {
            snprintf(entry, sizeof entry, "{PID:%lld;CMD:[%s]}", id, cmd);
        }
        // The separator is counted from the second entry on, and one byte stays free for the
        // terminator. With two entries of 15 characters, a room of 32 takes both (15 + 16 = 31),
        // while a room of 31 keeps only the first.
        size_t need = strlen(entry) + (first ? 0 : 1);
        // Entries that fit stay in order; the first that does not ends the text.
        if (need >= room - used) break;
        if (!first) out[used++] = ';';
        memcpy(out + used, entry, need - (first ? 0 : 1));
        used += need - (first ? 0 : 1);
        out[used] = '\0';
        first = false;
        pid = parent;
    }
    return used;
}

int proc_chain_describe(char* out, size_t room) {
    if (out == nullptr || room == 0) return 1;
    out[0] = '\0';
    if (isatty(STDIN_FILENO)) {
        proc_chain_format(out, room, getpid(), -1, 0);
        return 1;
    }
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0) return 1;
    int pipe_flag = 0;
    if (S_ISFIFO(st.st_mode)) {
        // The writer's standard output and our standard input are the same pipe, hence the search
        // for our inode on descriptor 1 of the siblings.
        pid_t writer = proc_find_pipe_writer(STDOUT_FILENO, static_cast<long long>(st.st_ino), getppid());
        if (writer > 0) {
            proc_chain_format(out, room, writer, -1, 1);
            return 1;
        }
        pipe_flag = 1;
    }
    // The inode marks input from something other than a terminal; with pipe_flag set it stands for
    // a pipe whose writer was not found.
    proc_chain_format(out, room, getpid(), static_cast<long long>(st.st_ino), pipe_flag);
    return 1;
}
