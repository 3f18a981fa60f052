// Whether a path names a file on the dangerous-file list: a directory holding one entry
// per listed file, named by the SHA-256 hex of the file's absolute path.
#pragma once

// 1 when the path (joined to the directory of base_path, normalised, no link resolved)
// or, for a symbolic link, its target (one level) has an entry in the directory open as
// dir_fd; else 0. A dir_fd below 0 gives 0.
int dangerlist_check(const char* path, const char* base_path, int dir_fd);
