// Wiring of the event sources to the engine's process-wide state.
#include "module/event_sources_engine.h"

#include "engine/call_args.h"
#include "engine/current_script.h"
#include "engine/report_strings.h"
#include "engine/server_vars.h"
#include "engine/timing.h"

namespace {

// The cursor holds the node given last, and the step forward happens on the next call. After the
// last node it is null again, which also means "start at the head": a list of A and B gives A, B,
// null, then A again, so a caller must stop at the first null.
const char* server_var_next(const void** cursor) {
    const auto* node = static_cast<const TextListNode*>(*cursor);
    if (node == nullptr) {
        const TextList* list = server_vars_list();
        node = list != nullptr ? list->head : nullptr;
    } else {
        node = node->next;
    }
    *cursor = node;
    // A node without text gives "", because null would read as the end of the list and hide the
    // nodes after it.
    return node != nullptr ? (node->text != nullptr ? node->text : "") : nullptr;
}

int timing_slot_at(const TimingSlot* slot, uint32_t* id, uint64_t* nanoseconds) {
    // On 0 neither output is written, so a caller must test the result before using them.
    if (slot == nullptr) return 0;
    *id = slot->id;
    *nanoseconds = slot->nanos;
    return 1;
}

}  // namespace

event_sources event_sources_from_engine() {
    // The empty braces make every member that is not assigned below null instead of indeterminate.
    event_sources s{};
    s.strings_push_fixed = report_strings_push_fixed;
    s.strings_push = report_strings_push;
    s.strings_save = report_strings_save;
    s.strings_restore = report_strings_restore;
    s.strings_saved_count = report_strings_saved_count;
    s.strings_count = report_strings_count;
    // The index changes from unsigned to signed here, so one above 2147483647 reaches the getter
    // as a negative number.
    s.strings_get = [](uint32_t i) { return report_strings_get(static_cast<int32_t>(i)); };
    s.env_next = server_var_next;
    s.arg_count = []() { return static_cast<int>(call_arg_count()); };
    s.arg_slot_text = [](int i) { return call_arg_slot_text(i); };
    s.current_script = rules_current_script;
    s.timing_enabled = timing_enabled;
    s.timing_module_time = timing_module_time;
    s.timing_total_time = timing_total_time;
    s.timing_rules_count = timing_rules_count;
    s.timing_rule_at = [](uint32_t i, uint32_t* id, uint64_t* ns) {
        return timing_slot_at(timing_rules_at(static_cast<int32_t>(i)), id, ns);
    };
    s.timing_points_count = timing_points_count;
    s.timing_point_at = [](uint32_t i, uint32_t* id, uint64_t* ns) {
        return timing_slot_at(timing_points_at(static_cast<int32_t>(i)), id, ns);
    };
    s.count_packet = stats_count_packet;
    s.count_connection = stats_count_connection;
    return s;
}
