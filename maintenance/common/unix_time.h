// Points in time from Unix seconds and nanoseconds read from outside text (alert
// logs, package databases). A value past what the clock holds saturates at its
// latest or earliest point instead of wrapping round to an unrelated time.
#pragma once

#include <chrono>
#include <cstdint>

namespace vexa::maint {

inline std::chrono::system_clock::time_point unixTime(int64_t seconds, int64_t nanos) {
    using TimePoint = std::chrono::system_clock::time_point;
    int64_t total = 0;
    if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &total) ||
        __builtin_add_overflow(total, nanos, &total))
        return seconds < 0 ? TimePoint::min() : TimePoint::max();
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(total)));
}

}  // namespace vexa::maint
