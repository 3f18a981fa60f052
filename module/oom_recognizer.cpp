// The out-of-memory event.
#include "module/oom_recognizer.h"

#include "engine/recognizer_result.h"
#include "module/bounded_text.h"
#include "module/recognizer_report.h"

namespace {

// Ample for either entry: a six-character prefix and at most 20 characters for a signed 64-bit
// number.
constexpr size_t kNumberEntryRoom = 128;

thread_local int t_reported = 0;

}  // namespace

void oom_report(int64_t usage, int64_t threshold) {
    if (t_reported) return;
    char usage_entry[kNumberEntryRoom];
    char limit_entry[kNumberEntryRoom];
    bounded_text t;
    bounded_text_init(&t, usage_entry, sizeof usage_entry);
    bounded_text_add(&t, "usage=");
    bounded_text_add_i64(&t, usage);
    // One writer serves both buffers in turn; the arrays must outlive the send, since entries
    // holds only pointers to them.
    bounded_text_init(&t, limit_entry, sizeof limit_entry);
    bounded_text_add(&t, "limit=");
    bounded_text_add_i64(&t, threshold);
    const char* entries[] = {recognizer_php_version_entry(), usage_entry, limit_entry, "out_of_memory=1"};
    recognizer_send_event(kRecognizerOutOfMemory, kOutOfMemoryRecognizerName,
                          recognizer_request()->script_path, entries, sizeof entries / sizeof entries[0]);
    t_reported = 1;
}

// memory_check_sample asks this before drawing a random number, so a thread that has reported
// makes no further draws until the reset.
int oom_reported() {
    return t_reported;
}

void oom_reported_reset() {
    t_reported = 0;
}
