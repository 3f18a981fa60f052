// The chain of processes that led to this PHP process, read from /proc, for block and
// kill events: "{PID:..;CMD:[..]}" entries joined by ";", child first.
// Runs inside PHP hooks and cannot throw: system calls and fixed buffers only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t kProcCmdlineRoom = 512;

// Fills out with the chain text (empty when nothing could be learnt); gives 1.
int proc_chain_describe(char* out, size_t room);
// Writes the entries from first_pid upward; gives the sum of entry and separator lengths.
// inode < 0: none.
size_t proc_chain_format(char* out, size_t room, pid_t first_pid, long long inode, int pipe_flag);
// 0 when the command line was read (parent set when asked and readable), else -1.
int proc_read_cmdline(char* buf, size_t size, pid_t* parent, pid_t pid);
// Inode of the pipe behind /proc/<pid>/fd/<fd>, or -1.
long long proc_fd_fifo_inode(pid_t pid, int fd);
// A child of parent other than this process whose descriptor fd is the pipe with inode, or -1.
pid_t proc_find_pipe_writer(int fd, long long inode, pid_t parent);

// The same walk and reads over another proc tree (tests build one in a temporary
// directory); the functions above use kProcRoot.
inline constexpr const char kProcRoot[] = "/proc";
size_t proc_chain_format_in(const char* proc_root, char* out, size_t room, pid_t first_pid, long long inode,
                            int pipe_flag);
int proc_read_cmdline_in(const char* proc_root, char* buf, size_t size, pid_t* parent, pid_t pid);
