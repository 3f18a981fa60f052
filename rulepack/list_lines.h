#pragma once
// Line syntax of the plain list files, shared by the readers that build the storage and by
// the verification pass that reads the same files again.
#include <cstddef>
#include <cstdint>

enum { kListLineSize = 4096 };

// black_urls_list: leading spaces and trailing white space removed; false for a line that is
// then empty or a single character (skipped). out holds kListLineSize bytes.
bool black_url_key(const char* line, char* out);

// params_pattern_list: the function name (up to the first ":" or space) and the OR of the
// list words' flags. False when the line has no name. name holds kListLineSize bytes.
bool params_line_parse(const char* line, char* name, uint32_t* flags);

// rce_patterns_list: the trimmed line split into its pattern text and log-only mark; false
// for a line that is empty or a single character after trimming. text holds kListLineSize.
bool rce_line_parse(const char* line, char* text, int32_t* log_only);

// suspicious_files_list.* and exclude_files_list: the entry of a line ("#" starts a comment;
// white space trimmed at both ends); false when nothing is left. entry holds kListLineSize.
bool suspicious_line_entry(const char* line, char* entry);
