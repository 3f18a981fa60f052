// Tests on texts that a PHP function is about to write.
#pragma once

#include <cstddef>

// 1 when the text (after leading blanks, line ends and "(") starts with the whole word
// INSERT, UPDATE or REPLACE in any case; else 0.
int sql_is_write_statement(const char* text, size_t length);

// 1 when the bytes hold a known decoder or markup call ("eval(", "base64_decode(", ...)
// in any case, or more than 7 hex escapes (a backslash and x or X); else 0.
int looks_obfuscated(const void* bytes, size_t length);
