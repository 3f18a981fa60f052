// Crash recognizer: a SIGSEGV handler, run on an alternate stack, that reports a fault
// with one of the module's own frames in the stack once, then lets the action that was
// there before handle the fault as if the module were not loaded.
#pragma once

#include <csignal>
#include <cstddef>

#include "module/code_range.h"

inline constexpr const char kSegfaultRecognizerName[] = "Segfault recognizer";
inline constexpr size_t kCrashAltStackSize = 65536;
// Room of the crash-report script name, terminator included.
inline constexpr size_t kCrashScriptNameRoom = 256;
inline constexpr size_t kBacktraceRoom = 3200;
inline constexpr int kBacktraceMaxFrames = 49;

// The module's own code, taken once at module start from the object that holds this
// code. Tests give the range of the library they crash in instead.
void crash_module_range_take();
void crash_module_range_set(CodeRange range);
CodeRange crash_module_range();

// Request start, when enable_segfault_handling is on: registers the alternate stack
// (allocated at the first install and kept), installs segfault_handler and keeps the
// action it replaced, touches what the handler will use, and keeps the translated path
// (up to 255 bytes) as the script of a crash report. 1 when installed; 0 when the
// action is "ignore" or the stack or the action cannot be had (no handler this request).
int crash_handler_install(const char* translated_path);
// Request end: empties the script name, puts the previous action and the previous
// alternate stack back. Nothing when no handler is installed.
void crash_handler_remove();
int crash_handler_installed();
// Module end: removes the handler and frees the alternate stack, so nothing of it
// outlives the module's unloading.
void crash_handler_release();

// The SIGSEGV action: reports, then puts the previous action back, so the faulting
// instruction runs again and meets it.
void segfault_handler(int signal, siginfo_t* info, void* context);
// Walks the stack and sends the crash event when a module frame is in it. Uses only
// stack buffers and plain system calls.
void segfault_report();
