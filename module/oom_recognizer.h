// Memory recognizer: one event when a PHP process comes close to its memory limit, at
// most once per thread until request start reads the memory limit again.
#pragma once

#include <cstdint>

inline constexpr const char kOutOfMemoryRecognizerName[] = "Out of memory recognizer";

// Sends the event with the usage and the threshold (ratio x memory limit, which the
// event calls the limit), both in bytes, and sets this thread's reported flag (also when
// nothing could be sent). Nothing while the flag is set. No heap memory is used.
void oom_report(int64_t usage, int64_t threshold);
// 1 when this thread reported since the last reset.
int oom_reported();
// Request start, when it reads the memory limit again.
void oom_reported_reset();
