// The event writer and the request environment every event of a request carries.
#pragma once

#include <cstddef>

#include "engine/recognizer_result.h"
#include "module/call_ring.h"

// Request start: client address, environment list, POST-data flag, content type.
void gather_request_env();
// Completes and sends one event; never fails towards the caller.
void write_event(const char* event_name, const char* path, const char* queue_string, int want_flow_hash,
                 const FlowInfo* flow, RecognizerResult result);

// The POST buffer that the POST reader fills (module start allocates it).
void post_buffer_allocate(size_t size);
void post_buffer_free();
// Makes the buffer hold size bytes, empty; 0, or -1 with the old buffer kept.
int post_buffer_resize(size_t size);
void post_buffer_clear();
char* post_buffer();
size_t post_buffer_size();
void post_data_flag_clear();

// The process-chain text is kept for later block and kill events until the module turns
// itself off.
void event_writer_forget_process_chain();

// Splits an event path into scheme and script (tests and the writer).
void event_path_split(const char* path, char* scheme, size_t scheme_size, char* script, size_t script_size);
