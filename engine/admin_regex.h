// The administrator's compiled regular expression (one precompiled PCRE pattern that
// regexfold writes) and the dangerous-file directory: state the matchers read.
#pragma once

#include <pcre.h>

// Reloads "<data_dir>tv-combined-compiled" when it is newer than the pattern in use.
void admin_regex_reload(const char* data_dir);
// The same for an explicit file path.
void admin_regex_reload_file(const char* path);
void admin_regex_free();
void admin_regex_set_enabled(int flag);

// The pattern in use (null when none) and the enable flag.
const pcre* admin_regex_pattern();
int admin_regex_enabled();
// 1 when the flag is set and a pattern is loaded, and the pattern matches the text.
int admin_regex_match(const char* text, int length);

// Remembers the directory path, closes the previous descriptor and opens the directory.
// Null turns the list off; an empty path opens nothing.
void dangerlist_open(const char* path);
const char* dangerlist_path();
int dangerlist_fd();
