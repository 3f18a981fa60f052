// The request's server variables: the 21 kept names taken from the process environment,
// each as "NAME=value", in the environment list sent with events.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "engine/text_list.h"

constexpr int kServerVarCount = 21;
extern const char* const kServerVarNames[kServerVarCount];

// The kept name equal to exactly length bytes of name, or null.
const char* server_var_name_lookup(const char* name, size_t length);

// 1 when the name part of the entry (up to its first "=" within length) is a kept name.
int server_var_is_kept(const char* entry, size_t length);

// Empties the list and refills it from the process environment (from /proc/self/environ
// when the environment array is absent).
void server_vars_collect();
// The same from a given environment array (null: /proc/self/environ).
void server_vars_collect_from(char* const* environment);

// Appends one "NAME=value" text (cut at 1,024 bytes).
void server_vars_append(const char* text, size_t length);
void server_vars_release();
void server_vars_free();
const TextList* server_vars_list();

// The whole file in one malloc buffer (*out); length read, or -1 with no buffer.
ssize_t read_entire_file(const char* path, char** out);
