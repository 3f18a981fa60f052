// The crash builder, the crash handler and the memory report run in a SIGSEGV handler
// or in a process short of memory: they must not touch the heap. This binary replaces
// the allocator to count every call made while they run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "module/crash_recognizer.h"
#include "module/event_messages.h"
#include "module/event_outputs.h"
#include "module/module_settings.h"
#include "module/oom_recognizer.h"
#include "tests/module/crash_site.h"
#include "tests/module/fake_agent.h"
#include "tests/module/fake_event_sources.h"
#include "tests/support/temp_dir.h"

extern "C" {
// glibc's own entry points for the allocator. The replacements below forward to them, because
// calling malloc from inside the replaced malloc would recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
void __libc_free(void* p);
}

namespace {
// Both start from constants, so allocator calls made before main, during static initialization,
// already find valid values.
std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};

// Counts only while g_counting is set, and allocates nothing itself, since every replacement calls
// it first.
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
    // posix_memalign hands its error back as the return value; 12 is ENOMEM on Linux.
    return *out != nullptr ? 0 : 12;
}
// Frees count too, even of a null pointer: a signal handler may no more call free than malloc.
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
    // Freed after counting stops, so the probe adds its malloc alone.
    free(probe);
    ASSERT_GT(g_calls.load(), 0);

    // Drops the probe's count, so that what is left belongs to build_crash_message.
    g_calls = 0;
    g_counting = true;
    long len = build_crash_message(&crash, extra, 3, out, sizeof out);
    g_counting = false;
    EXPECT_GT(len, 2);
    EXPECT_EQ(g_calls.load(), 0);
    event_sources_install(nullptr);
}

// Where the previous SIGSEGV action of the crashing child hands back its count.
int g_count_pipe = -1;

TEST(CrashMessageHeap, TheCrashHandlerAndTheMemoryReportMakeNoAllocatorCall) {
    install_fake_sources();
    module_settings_start_values(module_settings());
    test_support::TempDir temp;
    std::string dir = temp.path();
    std::string log = dir + "/events.log";
    event_output_choose(("file:" + log).c_str(), nullptr);

    g_calls = 0;
    g_counting = true;
    oom_report(100 << 20, 96 << 20);
    g_counting = false;
    EXPECT_EQ(g_calls.load(), 0) << "memory report";

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child counts in its own copy of g_calls, so the number has to come back through the
    // pipe.
    pid_t pid = fork();
    if (pid == 0) {
        g_count_pipe = fds[1];
        // Runs after the crash handler has reported and put this action back.
        struct sigaction previous {};
        // A lambda converts to a plain signal handler only without captures, which is why the
        // pipe's descriptor is a global. The body keeps to write and _exit, both allowed in a
        // signal handler.
        previous.sa_handler = [](int) {
            long calls = g_calls.load();
            (void)!write(g_count_pipe, &calls, sizeof calls);
            _exit(0);
        };
        sigemptyset(&previous.sa_mask);
        // Set before crash_handler_install, which keeps the action it finds as the one to put
        // back.
        sigaction(SIGSEGV, &previous, nullptr);
        crash_module_range_set(code_range_of(crash_site_code()));
        if (crash_handler_install("/www/crash.php") != 1) _exit(3);
        // Reset after the install, so that only the crash itself is measured. Exit status 3 means
        // the install failed, 4 that the write did not fault.
        g_calls = 0;
        g_counting = true;
        crash_site_null_write();
        _exit(4);
    }
    // With the parent's write end closed, a child that dies without writing gives end of file here
    // instead of a read that blocks forever.
    close(fds[1]);
    long calls = -1;
    EXPECT_EQ(read(fds[0], &calls, sizeof calls), static_cast<ssize_t>(sizeof calls));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(calls, 0) << "crash handler";

    std::vector<std::string> frames;
    // Parent and child report to the same log file: the parent's memory event comes first, then
    // the child's crash event.
    EXPECT_TRUE(split_frames(read_file(log), &frames));
    EXPECT_EQ(frames.size(), 2u) << "the memory event and the crash event";
    event_output_reset();
    event_sources_install(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
