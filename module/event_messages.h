// Event, crash, statistics and monitoring messages, each packed and framed with a
// 2-byte big-endian length for the agent daemon.
// Runs inside PHP hooks and cannot throw: protobuf-c and malloc only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/recognizer_result.h"

// Frame header width and the largest message it can carry.
inline constexpr size_t kFrameHeaderSize = 2;
inline constexpr size_t kFrameMaxMessage = 65535;
// Room the crash and memory recognizers give build_crash_message.
inline constexpr size_t kCrashFrameRoom = 8192;
inline constexpr uint32_t kQueueVersion = 3;
inline constexpr const char kModuleVersion[] = "8.7.0";

// Writes the big-endian length of a message of size bytes; false when it cannot be framed.
bool event_frame_header(unsigned char out[kFrameHeaderSize], size_t size);

struct EventRecord {
    const char* client_address;      // may be null
    const RecognizerResult* result;  // required
    int32_t queue_version;
    const char* scheme;        // never null; may be empty
    const char* script;        // may be null
    const char* queue_string;  // may be null
    const char* include_stack;
    const char* app_id;          // may be null
    const char* instance_id;     // may be null
    const char* function_name;   // may be null
    const char* flow_hash_text;  // 16 hex digits or empty
    int32_t flow_selector;       // 0 or 1
    const char* flow_names;      // may be null
    const char* flow_last_hash;  // may be null
    int32_t flow_length;         // 0 means absent
};

struct CrashEventRecord {
    const char* client_address;
    const RecognizerResult* result;
    int32_t queue_version;
    const char* script;
    const char* app_id;
    const char* instance_id;
};

// A heap frame (caller frees with free()) and its length, or null.
unsigned char* build_event_message(const EventRecord* record, size_t* length);
// Framed length written into out, or -1. No heap memory is used: safe in a signal handler.
long build_crash_message(const CrashEventRecord* record, const char* const* extra, size_t extra_count,
                         unsigned char* out, size_t out_size);
unsigned char* build_stats_message(const char* script, const char* uri, const char* method,
                                   const char* app_id, const char* instance_id, size_t* length);
unsigned char* build_monitoring_message(uint64_t module_duration, uint64_t total_connections,
                                        uint64_t total_packets_sent, uint64_t total_requests, size_t* length);

// Wire value of TavrinQueue.action for a result flag.
int event_wire_action(int flag);
