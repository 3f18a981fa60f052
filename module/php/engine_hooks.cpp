#include "module/php/engine_hooks.h"

#include "Zend/zend_extensions.h"
#include "Zend/zend_observer.h"
#include "engine/text_helpers.h"
#include "module/call_ring.h"
#include "module/module_settings.h"
#include "module/php/module_state.h"

namespace {

int g_observer_registered = 0;
// Whether observed calls enter the ring now; one test per user call.
int g_observer_ring_on = 0;
void (*g_saved_execute_ex)(zend_execute_data*) = nullptr;

void push_user_call(zend_execute_data* frame) {
    zend_function* function = frame->func;
    zend_string* name = function->common.function_name;
    zend_string* scope = function->common.scope != nullptr ? function->common.scope->name : nullptr;
    // No element-hash cache for user functions: opcache keeps op_arrays in shared memory
    // that may be read-only, and closures and trampolines do not outlive their call.
    CallRing* ring = call_ring();
    uint32_t count = ZEND_CALL_NUM_ARGS(frame);
    // Names of declared functions and classes live as long as the request (the ring is
    // emptied at its end); a trampoline's name may be a temporary string, so it is copied.
    if (!(function->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE))
        ring_push(ring, kRingKindUser, count, ZSTR_VAL(name), ZSTR_LEN(name),
                  scope ? ZSTR_VAL(scope) : nullptr, scope ? ZSTR_LEN(scope) : 0, nullptr);
    else
        ring_push_copied(ring, kRingKindUser, count, ZSTR_VAL(name), ZSTR_LEN(name),
                         scope ? ZSTR_VAL(scope) : nullptr, scope ? ZSTR_LEN(scope) : 0, nullptr);
}

void observer_begin(zend_execute_data* frame) {
    if (!g_observer_ring_on) return;
    const zend_function* function = frame->func;
    if (function == nullptr || !ZEND_USER_CODE(function->type) || function->common.function_name == nullptr)
        return;
    push_user_call(frame);
}

zend_observer_fcall_handlers observer_fcall_init(zend_execute_data* frame) {
    if (g_observer_registered && frame->func != nullptr && ZEND_USER_CODE(frame->func->type))
        return {observer_begin, nullptr};
    return {nullptr, nullptr};
}

void execute_passthrough(zend_execute_data* frame) {
    g_saved_execute_ex(frame);
}

}  // namespace

int is_loader_name(const char* text) {
    if (text == nullptr) return 0;
    return contains_nocase(text, "ioncube") || contains_nocase(text, "sourceguardian") ||
                   contains_nocase(text, "source guardian")
               ? 1
               : 0;
}

int loader_is_loaded() {
    zend_llist_position position;
    for (auto* extension = static_cast<zend_extension*>(zend_llist_get_first_ex(&zend_extensions, &position));
         extension != nullptr;
         extension = static_cast<zend_extension*>(zend_llist_get_next_ex(&zend_extensions, &position))) {
        if (is_loader_name(extension->name)) return 1;
    }
    void* entry;
    ZEND_HASH_FOREACH_PTR(&module_registry, entry) {
        if (is_loader_name(static_cast<zend_module_entry*>(entry)->name)) return 1;
    }
    ZEND_HASH_FOREACH_END();
    return 0;
}

int observer_register() {
    zend_observer_fcall_register(observer_fcall_init);
    g_observer_registered = 1;
    return 1;
}

void observer_ring_update() {
    const ModuleState* state = module_state();
    g_observer_ring_on = g_observer_registered && module_settings()->use_zend_observer &&
                         state->engine_hooks_installed && state->rules_loaded &&
                         state->resource_slot != kNoResourceSlot;
}

int observer_active() {
    return g_observer_registered;
}

void execute_passthrough_install() {
    g_saved_execute_ex = zend_execute_ex;
    zend_execute_ex = execute_passthrough;
}

void execute_passthrough_remove() {
    if (zend_execute_ex == execute_passthrough) zend_execute_ex = g_saved_execute_ex;
}
