/*
 * Points a RingTexts at the strings of an engine function or a hook record without copying them,
 * so the object must outlive every use of the texts.
 */
#include "module/php/ring_entry_texts.h"

#include "module/php/function_binding.h"

void function_ring_texts(const void* object, RingTexts* texts) {
    const auto* function = static_cast<const zend_function*>(object);
    const zend_string* name = function->common.function_name;
    const zend_class_entry* scope = function->common.scope;
    texts->name = name != nullptr ? ZSTR_VAL(name) : nullptr;
    texts->name_length = name != nullptr ? ZSTR_LEN(name) : 0;
    // A function without a scope belongs to no class and gets a null class_name with length 0.
    texts->class_name = scope != nullptr ? ZSTR_VAL(scope->name) : nullptr;
    texts->class_length = scope != nullptr ? ZSTR_LEN(scope->name) : 0;
}

void record_ring_texts(const void* object, RingTexts* texts) {
    const auto* record = static_cast<const func_hook_slot*>(object);
    texts->name = record->name;
    texts->name_length = record->name_length;
    texts->class_name = record->class_name;
    texts->class_length = record->class_length;
}

uint64_t* record_ring_cache(const void* object) {
    // Points into the record itself, so a write through it changes the record.
    return &static_cast<func_hook_slot*>(const_cast<void*>(object))->element_hash_cache;
}
