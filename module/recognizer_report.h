// What the crash and memory recognizers share: the request facts the PHP side fills in,
// and the heap-free build and output of one recognizer event.
#pragma once

#include <cstddef>
#include <cstdint>

// The PHP version the module is built for, as the agent expects it in every recognizer event.
inline constexpr const char kPhpVersionEntry[] = "PHPE_PHP_VERSION=8.5.7";
// Script of an event that happened outside a request.
inline constexpr const char kNoScript[] = "[no script]";

// This thread's request, as the PHP side knows it. The pointers are read when a
// recognizer fires, so they must stay valid while a request runs (point them at the
// request's own buffers); null reads as "not known".
struct RecognizerRequest {
    const char* client_address;  // null: the event carries the loopback address
    const char* script_path;     // translated path of the request
};

// This thread's request facts. Request start fills them (and so touches this thread's
// storage before a signal handler can be the first to).
RecognizerRequest* recognizer_request();

// Builds the event of recognizer id (rule 0, flag 0, no description) with the extra
// entries, into a stack buffer, and writes it to the event destination; the application
// ids go with it when use_application_id is on. No allocation, no stdio, no lock: it runs
// in a SIGSEGV handler and in a process short of memory. 1 when a frame was built and
// handed to the output.
int recognizer_send_event(int32_t recognizer_id, const char* recognizer_name, const char* script,
                          const char* const* entries, size_t entry_count);
