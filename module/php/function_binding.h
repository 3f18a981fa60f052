// Function hook records: every internal PHP function is bound to one of the entry stubs,
// whose record carries the saved handler and the rule attachments of the loaded set.
#pragma once

#include <cstdint>

#include "module/php/entry_stub_layout.h"
#include "module/php/php_compat.h"

constexpr int kFuncHookSlotCount = VEXA_STUB_COUNT;

// Ring name and cached element hash of a call that is no function call.
struct PseudoCallDescriptor {
    const char* ring_name;
    uint64_t ring_name_length;  // counts the terminator
    uint64_t element_hash_cache;
};

// The record layout is addressed by the stubs: one record is VEXA_HOOK_SLOT_SIZE bytes.
struct alignas(VEXA_HOOK_SLOT_SIZE) func_hook_slot {
    zend_function* function;  // null for pseudo records and once the function left the table
    zif_handler saved_handler;
    const char* name;
    uint64_t name_length;
    const char* class_name;
    uint64_t class_length;
    const char* category_record;
    int32_t write_logger;
    int32_t traced;
    int32_t no_ring;
    const uint8_t* v2_function_record;
    uint64_t element_hash_cache;
    PseudoCallDescriptor* pseudo;
    char category[3];
    int32_t category_flags;
    int32_t has_category;
    int32_t curl;
    int32_t database_function;
    // Derived from the attachments above: any of them makes the record's calls judged, not
    // only entered (one test on every call).
    int32_t has_rules;
};
static_assert(sizeof(func_hook_slot) == VEXA_HOOK_SLOT_SIZE, "the stubs step through records by this size");

// Pseudo records for the compile hooks.
enum PseudoRecord { kPseudoEval = 0, kPseudoInclude, kPseudoIncludeOnce, kPseudoRequire, kPseudoRequireOnce };
func_hook_slot* pseudo_record(PseudoRecord which);

func_hook_slot* bind_trampoline(const char* name, size_t name_length, zend_function* function);
void hook_function_table();
void unhook_function_table();
void hook_attach_rules(const char* name, const char* category, int traced, int write_logger,
                       const uint8_t* function_record, void* user_data);
// Request end: every record loses the rule attachments.
void hook_clear_attachments();

// Bounds of the entry stubs' section, given by the linker.
extern "C" const char __start_vexa_func_inject[] __attribute__((visibility("hidden")));
extern "C" const char __stop_vexa_func_inject[] __attribute__((visibility("hidden")));
// 1 when the handler is one of the module's stubs. Asked on every internal call.
inline int handler_is_stub(const void* handler) {
    const char* address = static_cast<const char*>(handler);
    return address >= __start_vexa_func_inject && address < __stop_vexa_func_inject ? 1 : 0;
}
int32_t hook_slots_used();
// The record bound under name, or null.
func_hook_slot* hook_record_by_name(const char* name);
// The saved handler of a function, stub or not (the function's own handler when unbound).
zif_handler hook_original_handler(const zend_function* function);
