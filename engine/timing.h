// Timing counters for sampled requests (per rule id and per module stage) and the
// process counters sent at module end. Process-wide; monotonic nanoseconds.
#pragma once

#include <cstdint>

constexpr uint32_t kTimingSlots = 1024;

struct TimingSlot {
    uint32_t id;     // 0 marks an empty slot
    uint64_t nanos;  // accumulated time
};

void timing_enable(int flag1, int flag2);
int timing_enabled();
// The same, read without a call: the hooked-call path asks it twice per call.
extern int g_timing_on;
inline int timing_on() {
    return g_timing_on;
}
void timing_reset();
void timing_start(uint64_t* start);

// 1 when timing is off or the time was added; 0 when the table already holds 1,024 ids.
int timing_add_rule(uint32_t id, uint64_t start);
int timing_add_point(uint32_t id, uint64_t start);

void timing_add_module_time(uint64_t* start);
void timing_add_total_time(uint64_t* start);

const TimingSlot* timing_rules_next(uint32_t* cursor);
const TimingSlot* timing_points_next(uint32_t* cursor);
const TimingSlot* timing_rules_at(int32_t i);
const TimingSlot* timing_points_at(int32_t i);
uint32_t timing_rules_count();
uint32_t timing_points_count();
uint64_t timing_total_time();
uint64_t timing_module_time();

void timing_now(uint64_t* out);
uint64_t timing_elapsed(uint64_t start);

// Home slot of an id in a 1,024-slot table.
uint32_t timing_home_slot(uint32_t id);

uint64_t stats_request_begin();
uint64_t stats_count_packet();
uint64_t stats_requests();
uint64_t stats_packets(int total);
uint64_t stats_count_connection();
uint64_t stats_connections();
void stats_connections_reset();
