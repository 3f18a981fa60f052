// Binding of internal functions to the entry stubs, the records found by name, the rule
// attachments and the function table's destructor hook.
#include "module/php/function_binding.h"

#include <cstring>

#include "engine/call_trace.h"
#include "module/call_ring.h"
#include "module/php/ring_entry_texts.h"

// Read by the stubs: record i is what stub i passes. Not static, so the assembler's
// reference resolves; hidden like every symbol of the module.
extern "C" {
func_hook_slot vexa_hook_slots[kFuncHookSlotCount];
}

namespace {

int32_t g_used = 0;
dtor_func_t g_saved_destructor = nullptr;
bool g_destructor_hooked = false;

PseudoCallDescriptor g_eval_descriptor{"@eval", sizeof "@eval", 0};
PseudoCallDescriptor g_include_descriptor{"@include", sizeof "@include", 0};

func_hook_slot make_pseudo(const char* name, PseudoCallDescriptor* descriptor) {
    func_hook_slot slot{};
    slot.name = name;
    slot.name_length = strlen(name);
    slot.class_name = "";
    slot.pseudo = descriptor;
    return slot;
}

func_hook_slot g_pseudo[] = {
    make_pseudo("eval", &g_eval_descriptor),
    make_pseudo("include", &g_include_descriptor),
    make_pseudo("include_once", &g_include_descriptor),
    make_pseudo("require", &g_include_descriptor),
    make_pseudo("require_once", &g_include_descriptor),
};

// Bound first, in this order, and kept out of the call ring: they are called so often
// that they would push every interesting call out of it.
const char* const kListedFunctions[] = {
    "array_key_exists",
    "array_slice",
    "boolval",
    "call_user_func",
    "call_user_func_array",
    "chr",
    "count",
    "defined",
    "doubleval",
    "floatval",
    "func_get_args",
    "func_num_args",
    "get_called_class",
    "get_class",
    "gettype",
    "in_array",
    "intval",
    "is_array",
    "is_bool",
    "is_double",
    "is_float",
    "is_int",
    "is_integer",
    "is_long",
    "is_null",
    "is_object",
    "is_resource",
    "is_scalar",
    "is_string",
    "ord",
    "sizeof",
    "strlen",
    "strval",
};
static_assert(sizeof kListedFunctions / sizeof kListedFunctions[0] == 33);

const void* stub_address(int32_t index) {
    return __start_vexa_func_inject + static_cast<ptrdiff_t>(index) * VEXA_STUB_STRIDE;
}

// The record whose stub is the function's handler, or null.
func_hook_slot* record_of_function(const zend_function* function) {
    if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return nullptr;
    const char* handler = reinterpret_cast<const char*>(function->internal_function.handler);
    if (!handler_is_stub(handler)) return nullptr;
    auto index = static_cast<int32_t>((handler - __start_vexa_func_inject) / VEXA_STUB_STRIDE);
    if (index >= g_used) return nullptr;
    func_hook_slot* record = &vexa_hook_slots[index];
    return record->function == function ? record : nullptr;
}

// A function leaves the table (disable_functions, an extension's shutdown): it gets its
// handler back and its record forgets it before the engine frees it; its name is gone
// from the table, so no record is found by that name any more.
void function_table_destructor_hook(zval* element) {
    auto* function = static_cast<zend_function*>(Z_PTR_P(element));
    if (func_hook_slot* record = record_of_function(function)) {
        function->internal_function.handler = record->saved_handler;
        record->function = nullptr;
    }
    if (g_saved_destructor != nullptr) g_saved_destructor(element);
}

void clear_attachments(func_hook_slot* record) {
    record->category_record = nullptr;
    record->write_logger = 0;
    record->traced = 0;
    record->v2_function_record = nullptr;
    memset(record->category, 0, sizeof record->category);
    record->category_flags = 0;
    record->has_category = 0;
    record->curl = 0;
    record->database_function = 0;
    record->has_rules = 0;
}

}  // namespace

int32_t hook_slots_used() {
    return g_used;
}

func_hook_slot* pseudo_record(PseudoRecord which) {
    return &g_pseudo[which];
}

// The engine's function table is the index: a bound function is found under the key it was
// bound under, and its record through its stub. Nothing is built at module start and
// nothing freed at its end.
func_hook_slot* hook_record_by_name(const char* name) {
    for (func_hook_slot& pseudo : g_pseudo)
        if (strcmp(pseudo.name, name) == 0) return &pseudo;
    HashTable* table = CG(function_table);
    if (table == nullptr || g_used == 0) return nullptr;
    auto* function = static_cast<zend_function*>(zend_hash_str_find_ptr(table, name, strlen(name)));
    if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return nullptr;
    if (func_hook_slot* record = record_of_function(function)) return record;
    // Another extension may have put its own handler over the stub after binding (and call
    // the stub from it): the record is still the function's.
    for (int32_t i = 0; i < g_used; ++i)
        if (vexa_hook_slots[i].function == function) return &vexa_hook_slots[i];
    return nullptr;
}

zif_handler hook_original_handler(const zend_function* function) {
    if (func_hook_slot* record = record_of_function(function)) return record->saved_handler;
    return function != nullptr && function->type == ZEND_INTERNAL_FUNCTION
               ? function->internal_function.handler
               : nullptr;
}

func_hook_slot* bind_trampoline(const char* name, size_t name_length, zend_function* function) {
    if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return nullptr;
    zif_handler handler = function->internal_function.handler;
    if (handler != nullptr && handler_is_stub(reinterpret_cast<const void*>(handler))) return nullptr;
    if (g_used >= kFuncHookSlotCount) return nullptr;

    func_hook_slot* record = &vexa_hook_slots[g_used];
    *record = func_hook_slot{};
    record->saved_handler = handler;
    record->name_length = name_length;
    record->function = function;
    record->name = name;
    record->class_name = "";
    record->class_length = 0;
    function->internal_function.handler =
        reinterpret_cast<zif_handler>(const_cast<void*>(stub_address(g_used)));
    record->element_hash_cache = 0;
    ++g_used;
    return record;
}

// Never bound: PHP tells these apart by their handler. SPL refuses spl_autoload_call() as
// an autoloader by comparing the callback's handler with its own; behind a stub the check
// fails, and the next autoload calls itself until the stack runs out. Their calls are
// still entered in the call ring as every unbound internal call is.
namespace {
bool recognised_by_handler(const zend_string* name) {
    return zend_string_equals_literal(name, "spl_autoload_call");
}
}  // namespace

void hook_function_table() {
    call_ring_set_record_reader(record_ring_texts, record_ring_cache);
    HashTable* table = CG(function_table);
    if (table == nullptr) return;
    for (const char* name : kListedFunctions) {
        auto* function = static_cast<zend_function*>(zend_hash_str_find_ptr(table, name, strlen(name)));
        if (func_hook_slot* record = bind_trampoline(name, strlen(name), function)) record->no_ring = 1;
    }

    zend_string* key;
    void* function;
    ZEND_HASH_FOREACH_STR_KEY_PTR(table, key, function) {
        if (key == nullptr || recognised_by_handler(key)) continue;
        bind_trampoline(ZSTR_VAL(key), ZSTR_LEN(key), static_cast<zend_function*>(function));
    }
    ZEND_HASH_FOREACH_END();

    g_saved_destructor = table->pDestructor;
    table->pDestructor = function_table_destructor_hook;
    g_destructor_hooked = true;
}

void unhook_function_table() {
    HashTable* table = CG(function_table);
    if (table != nullptr && g_destructor_hooked && table->pDestructor == function_table_destructor_hook)
        table->pDestructor = g_saved_destructor;
    g_destructor_hooked = false;
    for (int32_t i = 0; i < g_used; ++i) {
        func_hook_slot* record = &vexa_hook_slots[i];
        if (record->function == nullptr) continue;
        if (record->function->internal_function.handler ==
            reinterpret_cast<zif_handler>(const_cast<void*>(stub_address(i))))
            record->function->internal_function.handler = record->saved_handler;
        record->function = nullptr;
    }
    g_used = 0;
}

void hook_attach_rules(const char* name, const char* category, int traced, int write_logger,
                       const uint8_t* function_record, void* /*user_data*/) {
    func_hook_slot* record = hook_record_by_name(name);
    if (record == nullptr) return;
    record->category_record = category;
    record->traced = traced;
    record->write_logger = write_logger;
    record->v2_function_record = function_record;
    if (function_record != nullptr || category != nullptr) {
        if (function_record != nullptr)
            rules_v2_func_category(function_record, record->category);
        else
            memcpy(record->category, category, kCategoryRecordSize);
        char terminated[kCategoryRecordSize + 1] = {record->category[0], record->category[1],
                                                    record->category[2], 0};
        record->category_flags = rules_func_category_flags(terminated);
        record->has_category = 1;
    } else {
        memset(record->category, 0, sizeof record->category);
        record->category_flags = 0;
        record->has_category = 0;
    }
    record->curl = strcmp(name, "curl_exec") == 0 ? 1 : 0;
    record->database_function = rules_v2_func_flag15(function_record);
    record->has_rules = record->database_function || record->write_logger || record->traced ||
                        record->v2_function_record != nullptr;
}

void hook_clear_attachments() {
    for (int32_t i = 0; i < g_used; ++i) clear_attachments(&vexa_hook_slots[i]);
    for (func_hook_slot& pseudo : g_pseudo) clear_attachments(&pseudo);
}
