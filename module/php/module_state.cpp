/*
 * Defines the state that request start, request end and the event writer share: one process-wide
 * object and, per thread, the request fields and a client address whose flag tells whether its
 * buffer counts. Accessors hand out pointers into this storage, so callers own nothing.
 */
#include "module/php/module_state.h"

#include <cstring>

#include "module/module_settings.h"
#include "module/php/event_writer.h"

namespace {}  // namespace

ModuleState g_module_state = [] {
    ModuleState s{};
    s.resource_slot = kNoResourceSlot;
    s.memory_limit = kDefaultMemoryLimit;
    for (ChangeStamp& stamp : s.stamps) stamp = kChangeStampStart;
    return s;
}();

namespace {

thread_local RequestFields t_request_fields;
thread_local char t_client_address[kClientAddressSize];
thread_local int t_client_address_set = 0;

}  // namespace

int32_t module_configured_mode() {
    return product_config()->mode;
}

int32_t module_effective_mode() {
    int32_t mode = product_config()->mode;
    return mode < 0 ? kModeLog : mode;
}

RequestFields* request_fields() {
    return &t_request_fields;
}

const char* client_address() {
    return t_client_address_set ? t_client_address : nullptr;
}

// A text of 300 bytes is cut to its first 255, which leaves room for the terminator. The text
// needs no terminator of its own.
void client_address_set(const char* text, size_t length) {
    if (length >= kClientAddressSize) length = kClientAddressSize - 1;
    memcpy(t_client_address, text, length);
    t_client_address[length] = '\0';
    t_client_address_set = 1;
}

void client_address_forget() {
    t_client_address_set = 0;
}

// Clears rules_loaded without unloading anything, so the caller unloads the rules first, as
// disabled_path does.
void settings_reset() {
    module_settings_start_values(module_settings());
    ProductConfig* config = product_config();
    config->mode = kModeUnset;
    config->jit_compatible_mode = 0;
    g_module_state.rules_loaded = 0;
    g_module_state.request_active = 0;
    g_module_state.eval_hooked = 0;
    event_writer_forget_process_chain();
}

void set_signature_count(uint64_t count) {
    g_module_state.signature_count = count;
}

void set_hdb_version(uint64_t created) {
    g_module_state.hdb_version = created;
}
