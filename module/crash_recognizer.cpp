// SIGSEGV handler, its installation, and the crash report with a libunwind backtrace.
#include "module/crash_recognizer.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/recognizer_result.h"
#include "module/bounded_text.h"
#include "module/recognizer_report.h"
#include "module/socket_client.h"

namespace {

constexpr char kBacktracePrefix[] = "backtrace=";
// Bytes the frame list may take: the buffer less the prefix and the terminator.
constexpr size_t kBacktraceListRoom = kBacktraceRoom - (sizeof kBacktracePrefix - 1) - 1;
constexpr size_t kProcNameRoom = 64;
constexpr char kNoNameFrame[] = "*|";

// Non-thread-safe PHP: one request thread per process, so one handler state.
CodeRange g_module_range{0, 0};
bool g_installed = false;
struct sigaction g_previous_action;
stack_t g_previous_stack;
void* g_alt_stack = nullptr;
char g_script_name[kCrashScriptNameRoom];

// The first walk loads libunwind's state and maps what it needs; do that here, not in
// the handler, which may have interrupted the allocator or the loader.
void warm_up_unwinder() {
    static bool done = false;
    if (done) return;
    done = true;
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return;
    for (int i = 0; i < kBacktraceMaxFrames && unw_step(&cursor) > 0; ++i) {
    }
}

// Everything the handler reaches in thread-local storage is touched here first: the
// first touch of a loaded module's thread-local storage may allocate.
void prepare_handler_path() {
    (void)recognizer_request();
    (void)socket_slot(kSocketEvents);
    warm_up_unwinder();
}

// The exported name of the function holding ip, cut to the buffer; false when it has
// none (hidden and stripped functions). dladdr, not libunwind's procedure-name lookup:
// that one allocates while it loads the object's symbol tables, and the handler may have
// interrupted the allocator. A return address is looked up one byte back, inside the call.
bool frame_name(uintptr_t ip, bool precise_ip, char (&name)[kProcNameRoom]) {
    Dl_info info;
    uintptr_t at = precise_ip ? ip : ip - 1;
    if (dladdr(reinterpret_cast<void*>(at), &info) == 0 || info.dli_sname == nullptr) return false;
    bounded_text t;
    bounded_text_init(&t, name, sizeof name);
    bounded_text_add(&t, info.dli_sname);
    return true;
}

void restore_alt_stack() {
    if ((g_previous_stack.ss_flags & SS_DISABLE) != 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    } else {
        sigaltstack(&g_previous_stack, nullptr);
    }
}

}  // namespace

void crash_module_range_take() {
    if (g_module_range.begin == g_module_range.end)
        g_module_range = code_range_of(reinterpret_cast<const void*>(&segfault_handler));
}

void crash_module_range_set(CodeRange range) {
    g_module_range = range;
}

CodeRange crash_module_range() {
    return g_module_range;
}

int crash_handler_install(const char* translated_path) {
    // A request start without the request end before it must not keep our own
    // handler as the "previous" action.
    crash_handler_remove();
    crash_module_range_take();
    prepare_handler_path();
    if (g_alt_stack == nullptr) g_alt_stack = malloc(kCrashAltStackSize);
    if (g_alt_stack == nullptr) return 0;

    stack_t stack{};
    stack.ss_sp = g_alt_stack;
    stack.ss_size = kCrashAltStackSize;
    if (sigaltstack(&stack, &g_previous_stack) != 0) return 0;

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = segfault_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGSEGV);
    struct sigaction current;
    if (sigaction(SIGSEGV, nullptr, &current) != 0 ||
        ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) ||
        sigaction(SIGSEGV, &action, &g_previous_action) != 0) {
        restore_alt_stack();
        return 0;
    }
    bounded_text t;
    bounded_text_init(&t, g_script_name, sizeof g_script_name);
    bounded_text_add(&t, translated_path);
    g_installed = true;
    return 1;
}

void crash_handler_remove() {
    if (!g_installed) return;
    g_installed = false;
    g_script_name[0] = '\0';
    sigaction(SIGSEGV, &g_previous_action, nullptr);
    restore_alt_stack();
}

void crash_handler_release() {
    crash_handler_remove();
    free(g_alt_stack);
    g_alt_stack = nullptr;
}

int crash_handler_installed() {
    return g_installed ? 1 : 0;
}

void segfault_handler(int signal, siginfo_t*, void*) {
    struct sigaction previous = g_previous_action;
    if (signal != SIGSEGV) return;
    int saved_errno = errno;
    segfault_report();
    sigaction(SIGSEGV, &previous, nullptr);
    errno = saved_errno;
}

// Not inlined: the walk starts in this frame and skips it, so the handler is the first
// frame listed.
__attribute__((noinline)) void segfault_report() {
    char text[kBacktraceRoom];
    bounded_text t;
    bounded_text_init(&t, text, sizeof text);
    bounded_text_add(&t, kBacktracePrefix);
    size_t room = kBacktraceListRoom;
    const CodeRange module = g_module_range;
    int module_frame = 0;
    bool precise_ip = false;
    bool below_signal = false;

    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) != 0) {
        bounded_text_add(&t, "unw_getcontext failed");
    } else if (unw_init_local(&cursor, &context) != 0) {
        bounded_text_add(&t, "unw_init_local failed");
    } else {
        for (int frames = 0; frames < kBacktraceMaxFrames && unw_step(&cursor) > 0; ++frames) {
            unw_word_t ip = 0;
            if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
            char name[kProcNameRoom];
            if (frame_name(static_cast<uintptr_t>(ip), precise_ip, name)) {
                size_t len = strlen(name);
                if (len + 1 >= room) break;
                bounded_text_add(&t, name);
                bounded_text_add(&t, "|");
                room -= len + 1;
            } else {
                if (room <= 2) break;
                bounded_text_add(&t, kNoNameFrame);
                room -= 2;
            }
            // The module's own code by address: its functions carry no telling name and
            // release builds are stripped. Only frames below the signal frame count: the
            // handler's own frame is always the module's.
            if (below_signal && code_range_holds(module, static_cast<uintptr_t>(ip))) module_frame = 1;
            // Below a signal frame the instruction pointer is the faulting instruction
            // itself, elsewhere a return address.
            precise_ip = unw_is_signal_frame(&cursor) > 0;
            if (precise_ip) below_signal = true;
        }
    }
    // A crash with no module frame is PHP's or another extension's: left to the previous action.
    if (!module_frame) return;

    const char* entries[] = {text, recognizer_php_version_entry(), "segfault=1"};
    recognizer_send_event(kRecognizerSegfault, kSegfaultRecognizerName, g_script_name, entries,
                          sizeof entries / sizeof entries[0]);
}
