// Bounded text building into a fixed buffer, safe inside a signal handler: no locale,
// no stdio, no allocation. A text that does not fit is cut and stays terminated.
#pragma once

#include <cstddef>
#include <cstdint>

struct bounded_text {
    char* buf;
    size_t room;  // including the terminator
    size_t len;
};

inline void bounded_text_init(bounded_text* t, char* buf, size_t room) {
    t->buf = buf;
    t->room = room;
    t->len = 0;
    if (room > 0) buf[0] = '\0';
}

inline void bounded_text_add_n(bounded_text* t, const char* s, size_t n) {
    if (t->room == 0 || s == nullptr) return;
    for (size_t i = 0; i < n && s[i] != '\0' && t->len + 1 < t->room; ++i) t->buf[t->len++] = s[i];
    t->buf[t->len] = '\0';
}

inline void bounded_text_add(bounded_text* t, const char* s) {
    bounded_text_add_n(t, s, SIZE_MAX);
}

inline void bounded_text_add_u64(bounded_text* t, uint64_t v) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    char out[24];
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    bounded_text_add_n(t, out, n);
}

inline void bounded_text_add_i64(bounded_text* t, int64_t v) {
    if (v < 0) {
        bounded_text_add(t, "-");
        bounded_text_add_u64(t, static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
    } else {
        bounded_text_add_u64(t, static_cast<uint64_t>(v));
    }
}
