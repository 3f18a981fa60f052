// The one place where the PHP versions the module is built against differ. The module
// targets PHP 8.5 and is built against whatever php-config names (8.2 on the build
// machines); everything that depends on the version goes through this header.
#pragma once

#include "php.h"
#include "SAPI.h"
#include "Zend/zend_extensions.h"
#include "Zend/zend_fibers.h"
// The header declares its functions without C linkage.
extern "C" {
#include "ext/standard/base64.h"
}

#ifdef ZTS
#error "vexa supports only non-thread-safe PHP builds"
#endif

// The PHP version the module was built for, shown in the information table (events carry
// the running PHP's version).
inline constexpr const char kVexaBuiltForPhpVersion[] = PHP_VERSION;

// Base64 of bytes as a new zend_string. PHP 8.5 has the flags form; 8.2 only the plain one.
static inline zend_string* vexa_base64_encode(const unsigned char* bytes, size_t length) {
#if PHP_VERSION_ID >= 80500
    return php_base64_encode_ex(bytes, length, 0);
#else
    return php_base64_encode(bytes, length);
#endif
}

// The slot of an internal frame where the engine's observer keeps the previous observed
// frame, found as the engine finds it: past the frame's arguments, by their count, in the
// observer's temporary (T is 1 for every internal function while an observer is
// registered; 0 means the engine keeps no link there).
static inline zval* vexa_observed_frame_link_slot(zend_execute_data* frame, uint32_t count) {
    return ZEND_CALL_VAR_NUM(frame, count + frame->func->common.T - 1);
}

// A fiber's C stack: PHP keeps it in a struct private to the engine whose first members
// are the lowest usable address (above the guard pages) and the usable size, as of PHP
// 8.2. The execute hook's recursion check reads only these two.
struct vexa_fiber_stack_view {
    void* pointer;
    size_t size;
};

static inline const vexa_fiber_stack_view* vexa_fiber_stack_of(const zend_fiber_context* context) {
    return reinterpret_cast<const vexa_fiber_stack_view*>(context->stack);
}
