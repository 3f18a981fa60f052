// Where ring entries that name an engine function or a hook record read their texts when
// a chain is hashed, so that a call only notes the object.
#pragma once

#include "module/call_ring.h"

// Object: a zend_function that lives until request end (no closure, no trampoline).
void function_ring_texts(const void* object, RingTexts* texts);
// Object: a func_hook_slot; its name and class texts, as bound.
void record_ring_texts(const void* object, RingTexts* texts);
// Object: a func_hook_slot; its element-hash cache.
uint64_t* record_ring_cache(const void* object);
