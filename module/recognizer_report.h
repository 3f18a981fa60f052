// What the crash and memory recognizers share: the request facts the PHP side fills in,
// and the heap-free build and output of one recognizer event.
#pragma once

#include <cstddef>
#include <cstdint>

// Prefix of the PHP-version entry that every event carries.
inline constexpr const char kPhpVersionPrefix[] = "PHPE_PHP_VERSION=";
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

// Keeps the version of the PHP that runs the module (module start), for the recognizer
// events and every other event alike; a longer text is cut. Until then the version is empty.
void recognizer_set_php_version(const char* version);
// "PHPE_PHP_VERSION=" followed by that version; fixed storage, safe in a signal handler.
const char* recognizer_php_version_entry();
// The version alone.
const char* recognizer_php_version();

// Builds the event of recognizer id (rule 0, flag 0, no description) with the extra
// entries, into a stack buffer, and writes it to the event destination; the application
// ids go with it when use_application_id is on. No allocation, no stdio, no lock: it runs
// in a SIGSEGV handler and in a process short of memory. 1 when a frame was built and
// handed to the output.
int recognizer_send_event(int32_t recognizer_id, const char* recognizer_name, const char* script,
                          const char* const* entries, size_t entry_count);
