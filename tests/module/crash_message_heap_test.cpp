// The crash builder runs in a SIGSEGV handler and in a process short of memory: it must
// not touch the heap. This binary replaces the allocator to count every call made while
// the builder runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "module/event_messages.h"
#include "tests/module/fake_event_sources.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
void __libc_free(void* p);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};

void note() {
    if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
    note();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    note();
    return __libc_realloc(p, size);
}
void* memalign(size_t align, size_t size) {
    note();
    return __libc_memalign(align, size);
}
void* aligned_alloc(size_t align, size_t size) {
    note();
    return __libc_memalign(align, size);
}
int posix_memalign(void** out, size_t align, size_t size) {
    note();
    *out = __libc_memalign(align, size);
    return *out != nullptr ? 0 : 12;
}
void free(void* p) {
    note();
    __libc_free(p);
}
}

namespace {

TEST(CrashMessageHeap, BuildingACrashFrameMakesNoAllocatorCall) {
    install_fake_sources();
    fake_state().has_sign = true;
    fake_state().has_hdb = true;
    fake_state().script = "/www/crash.php";
    fake_state().env = {"PHPE_SERVER_NAME=example.org", "PHPE_SCRIPT_URI=https://example.org/x",
                        "SCRIPT_FILENAME=/x"};
    RecognizerResult result{0, kRecognizerSegfault, 0, 0, "", "Segfault recognizer", 0};
    CrashEventRecord crash{"10.1.1.1, 10.2.2.2", &result, 3, "/www/crash.php", "app", "inst"};
    const char* extra[] = {"backtrace=vexa_call|zif_x|", "PHPE_PHP_VERSION=8.5.7", "segfault=1"};
    unsigned char out[kCrashFrameRoom];

    // The counter itself works: a plain allocation is seen.
    g_counting = true;
    void* probe = malloc(16);
    g_counting = false;
    free(probe);
    ASSERT_GT(g_calls.load(), 0);

    g_calls = 0;
    g_counting = true;
    long len = build_crash_message(&crash, extra, 3, out, sizeof out);
    g_counting = false;
    EXPECT_GT(len, 2);
    EXPECT_EQ(g_calls.load(), 0);
    event_sources_install(nullptr);
}

}  // namespace
