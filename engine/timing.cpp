/*
 * Accumulates monotonic nanoseconds per rule id and per point id in two hash tables, beside two
 * overall sums and a set of event counters. Time is added only while both enable flags are
 * non-zero: a caller takes a start value, does its work and passes that value to an add function.
 * Readers get null or 0 while timing is off, though the sums are kept. The event counters and the
 * plain clock functions ignore the flags.
 */
#include "engine/timing.h"

#include <ctime>

namespace {

struct TimingTable {
    TimingSlot slots[kTimingSlots];
    // The pointers lead into slots of the same table, so a filled table must not be copied.
    TimingSlot* order[kTimingSlots];  // insertion order
    uint32_t count;
};

struct StatsCounters {
    uint64_t connections;
    uint64_t requests;
    uint64_t request_packets;
    uint64_t total_packets;
};

TimingTable g_rules;
TimingTable g_points;
uint64_t g_module_time;
uint64_t g_total_time;
int g_flag1;
int g_flag2;
StatsCounters g_counters;

uint64_t monotonic_nanos() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool on() {
    return g_flag1 != 0 && g_flag2 != 0;
}

int table_add(TimingTable& table, uint32_t id, uint64_t start) {
    if (!on()) return 1;
    // Below the limit at least one slot is empty, which is what ends the probe for an unknown id.
    if (table.count >= kTimingSlots) return 0;
    uint64_t now = monotonic_nanos();
    uint32_t slot = timing_home_slot(id);
    while (table.slots[slot].id != id && table.slots[slot].id != 0) slot = (slot + 1) & (kTimingSlots - 1);
    TimingSlot& s = table.slots[slot];
    if (s.id == 0) {
        s.id = id;
        table.order[table.count++] = &s;
    }
    // A start later than now adds nothing instead of wrapping to a huge value; the id keeps its
    // entry.
    if (now > start) s.nanos += now - start;
    return 1;
}

const TimingSlot* table_at(const TimingTable& table, int32_t i) {
    if (!on() || i < 0 || static_cast<uint32_t>(i) >= table.count) return nullptr;
    return table.order[i];
}

const TimingSlot* table_next(const TimingTable& table, uint32_t* cursor) {
    // The caller starts the cursor at 0; entries come in the order their ids were first added.
    if (cursor == nullptr || !on() || *cursor >= table.count) return nullptr;
    return table.order[(*cursor)++];
}

}  // namespace

int g_timing_on = 0;

uint32_t timing_home_slot(uint32_t x) {
    // Unsigned wrap-around is part of the mix, and the final mask keeps the slot in 0..1023. Id 1
    // gives t = 0x50045005, m = 0 and slot 386.
    uint32_t t = ((x >> 16) - 0x5128012Du) ^ x ^ 0xFED3AED7u;
    uint32_t m = (t + 0x1FFu) & (t >> 8) & 0x1FFu;
    return (6u * m + (t ^ 0xFEDCA987u)) & 0x3FFu;
}

void timing_enable(int flag1, int flag2) {
    g_flag1 = flag1;
    g_flag2 = flag2;
    // Must follow every flag change, or the inline timing_on() would disagree with on().
    g_timing_on = on() ? 1 : 0;
}

int timing_enabled() {
    return on() ? 1 : 0;
}

void timing_reset() {
    // Does nothing while timing is off, so enable first to clear old values.
    if (!on()) return;
    g_rules = TimingTable{};
    g_points = TimingTable{};
    g_module_time = 0;
    g_total_time = 0;
}

void timing_start(uint64_t* start) {
    if (on() && start != nullptr) *start = monotonic_nanos();
}

int timing_add_rule(uint32_t id, uint64_t start) {
    return table_add(g_rules, id, start);
}

int timing_add_point(uint32_t id, uint64_t start) {
    return table_add(g_points, id, start);
}

void timing_add_module_time(uint64_t* start) {
    if (!on() || start == nullptr) return;
    uint64_t now = monotonic_nanos();
    // Moving *start to now makes repeated calls measure adjoining spans: start 100 and calls at
    // 130 and 150 add 30, then 20.
    g_module_time += now - *start;
    *start = now;
}

void timing_add_total_time(uint64_t* start) {
    if (!on() || start == nullptr) return;
    uint64_t now = monotonic_nanos();
    g_total_time += now - *start;
    *start = now;
}

const TimingSlot* timing_rules_next(uint32_t* cursor) {
    return table_next(g_rules, cursor);
}
const TimingSlot* timing_points_next(uint32_t* cursor) {
    return table_next(g_points, cursor);
}
const TimingSlot* timing_rules_at(int32_t i) {
    return table_at(g_rules, i);
}
const TimingSlot* timing_points_at(int32_t i) {
    return table_at(g_points, i);
}
uint32_t timing_rules_count() {
    return on() ? g_rules.count : 0;
}
uint32_t timing_points_count() {
    return on() ? g_points.count : 0;
}
uint64_t timing_total_time() {
    return on() ? g_total_time : 0;
}
uint64_t timing_module_time() {
    return on() ? g_module_time : 0;
}

void timing_now(uint64_t* out) {
    if (out != nullptr) *out = monotonic_nanos();
}

uint64_t timing_elapsed(uint64_t start) {
    uint64_t now = monotonic_nanos();
    return now < start ? 0 : now - start;
}

uint64_t stats_request_begin() {
    // The process-wide packet total runs on across requests.
    g_counters.request_packets = 0;
    return ++g_counters.requests;
}

uint64_t stats_count_packet() {
    ++g_counters.request_packets;
    return ++g_counters.total_packets;
}

uint64_t stats_requests() {
    return g_counters.requests;
}

uint64_t stats_packets(int total) {
    return total ? g_counters.total_packets : g_counters.request_packets;
}

uint64_t stats_count_connection() {
    return ++g_counters.connections;
}
uint64_t stats_connections() {
    return g_counters.connections;
}
void stats_connections_reset() {
    g_counters.connections = 0;
}
