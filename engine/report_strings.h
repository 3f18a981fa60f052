// The stack of texts that forms an event's environment list: a fixed first layer
// (at most 80 entries) kept from one event to the next within a request, and each
// event's own entries above it (up to 100 in all).
#pragma once

#include <cstdint>

constexpr uint32_t kReportStringsMax = 100;
constexpr uint32_t kReportStringsFixedMax = 80;
constexpr uint32_t kReportStringSize = 4096;  // a longer text is cut to 4,095 characters

void report_strings_clear();
int report_strings_push_fixed(const char* text);  // 1, -1 when 80 or more held, 0 for null
int report_strings_push(const char* text);        // 1, -1 when 100 held, 0 for null
uint32_t report_strings_save();                   // mark = count
uint32_t report_strings_restore();                // count = mark
uint32_t report_strings_saved_count();
uint32_t report_strings_count();
const char* report_strings_get(int32_t i);  // null outside 0..count-1
