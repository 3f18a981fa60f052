// Fake call context, rule-set facts and timing tables for the reporting tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "module/event_sources.h"

// Backs the event_sources table with one in-memory state, so a test can set what the reporting
// code reads and look at what it pushed. install_fake_sources empties the state, then fills the
// table with lambdas that capture nothing and reach the state through fake_state(). A test
// therefore installs first and sets its fields after, since another install wipes them. The text
// getters hand out pointers into the state's own strings, which hold until those strings change.
struct FakeEventState {
    std::vector<std::string> stack;  // report strings, cut at 4,095 bytes like the real stack
    uint32_t mark = 0;
    std::vector<std::string> env;
    std::vector<std::string> args;
    bool v2 = false, observer = false;
    bool has_hdb = false, has_sign = false;
    uint64_t hdb = 0, sign = 0;
    std::string script;
    std::string sql;
    int sql_truncated = 0;
    bool timing = false;
    std::vector<std::pair<uint32_t, uint64_t>> rules, points;
    uint64_t module_ns = 0, total_ns = 0;
    uint64_t packets = 0, connections = 0;
};

// A static inside an inline function is one object for the whole program, so the test and the
// installed lambdas see the same state.
inline FakeEventState& fake_state() {
    static FakeEventState s;
    return s;
}

// Gives 1 for a stored text, 0 for null and -1 for a full stack. Null is tested first, so it gives
// 0 even when the stack is full. A text of 5,000 bytes is stored as its first 4,095.
inline int fake_push(const char* t, size_t limit) {
    if (t == nullptr) return 0;
    if (fake_state().stack.size() >= limit) return -1;
    fake_state().stack.emplace_back(t, strnlen(t, 4095));
    return 1;
}

inline void install_fake_sources() {
    fake_state() = FakeEventState{};
    event_sources s{};
    // Both pushes share one stack but stop at different depths: with 80 entries this one gives -1,
    // while strings_push still takes 20 more.
    s.strings_push_fixed = [](const char* t) { return fake_push(t, 80); };
    s.strings_push = [](const char* t) { return fake_push(t, 100); };
    // There is a single mark, so a second save replaces the first; saves do not nest.
    s.strings_save = []() { return fake_state().mark = static_cast<uint32_t>(fake_state().stack.size()); };
    s.strings_restore = []() {
        fake_state().stack.resize(fake_state().mark);
        return fake_state().mark;
    };
    s.strings_saved_count = []() { return fake_state().mark; };
    s.strings_count = []() { return static_cast<uint32_t>(fake_state().stack.size()); };
    s.strings_get = [](uint32_t i) -> const char* {
        return i < fake_state().stack.size() ? fake_state().stack[i].c_str() : nullptr;
    };
    s.env_next = [](const void** cursor) -> const char* {
        // The cursor carries the next index as a pointer value, so a null cursor starts at entry
        // 0. At the end it stays put, and further calls give null again.
        auto i = reinterpret_cast<uintptr_t>(*cursor);
        if (i >= fake_state().env.size()) return nullptr;
        *cursor = reinterpret_cast<const void*>(i + 1);
        return fake_state().env[i].c_str();
    };
    s.arg_count = []() { return static_cast<int>(fake_state().args.size()); };
    s.arg_slot_text = [](int i) -> const char* {
        return i >= 0 && static_cast<size_t>(i) < fake_state().args.size() ? fake_state().args[i].c_str()
                                                                           : nullptr;
    };
    s.rules_v2_active = []() { return fake_state().v2 ? 1 : 0; };
    s.observer_registered = []() { return fake_state().observer ? 1 : 0; };
    // The value is written even when the result is 0, so a caller has to go by the result.
    s.hdb_created = [](uint64_t* v) {
        *v = fake_state().hdb;
        return fake_state().has_hdb ? 1 : 0;
    };
    s.signature_count = [](uint64_t* v) {
        *v = fake_state().sign;
        return fake_state().has_sign ? 1 : 0;
    };
    s.current_script = []() { return fake_state().script.c_str(); };
    s.sql_capture = [](size_t* len, int* truncated) {
        *len = fake_state().sql.size();
        *truncated = fake_state().sql_truncated;
        return fake_state().sql.c_str();
    };
    s.timing_enabled = []() { return fake_state().timing ? 1 : 0; };
    s.timing_module_time = []() { return fake_state().module_ns; };
    s.timing_total_time = []() { return fake_state().total_ns; };
    s.timing_rules_count = []() { return static_cast<uint32_t>(fake_state().rules.size()); };
    s.timing_rule_at = [](uint32_t i, uint32_t* id, uint64_t* ns) {
        // Past the end, id and ns stay unwritten.
        if (i >= fake_state().rules.size()) return 0;
        *id = fake_state().rules[i].first;
        *ns = fake_state().rules[i].second;
        return 1;
    };
    s.timing_points_count = []() { return static_cast<uint32_t>(fake_state().points.size()); };
    s.timing_point_at = [](uint32_t i, uint32_t* id, uint64_t* ns) {
        if (i >= fake_state().points.size()) return 0;
        *id = fake_state().points[i].first;
        *ns = fake_state().points[i].second;
        return 1;
    };
    s.count_packet = []() { return ++fake_state().packets; };
    s.count_connection = []() { return ++fake_state().connections; };
    event_sources_install(&s);
}
