// The POST reader that keeps the start of the request body for events.
#pragma once

#include <cstddef>

// Replacement of the SAPI's reader: gives what the saved reader gave.
size_t post_capture_read(char* buffer, size_t count);
// 1 when a reader was saved and replaced.
int post_reader_install();
void post_reader_restore();
