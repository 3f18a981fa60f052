#include "module/php/call_args_php.h"

#include <cstdio>
#include <cstring>

#include "engine/call_args.h"
#include "engine/text_helpers.h"
#include "Zend/zend_exceptions.h"
#include "ext/standard/file.h"
#include "module/php/engine_hooks.h"

namespace {

constexpr size_t kResourceTextSize = 4096;
// libcurl's CURLINFO_EFFECTIVE_URL: a string info (0x100000) number 1.
constexpr zend_long kCurlInfoEffectiveUrl = 0x100001;

void add_text(const char* text, size_t length) {
    call_arg_add(text, static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length));
}

void add_literal(const char* text) {
    add_text(text, strlen(text));
}

void add_stream_path(zval* value) {
    auto* stream = static_cast<php_stream*>(
        zend_fetch_resource2_ex(value, "File-Handle", php_file_le_stream(), php_file_le_pstream()));
    if (stream == nullptr) {
        // The fetch failed with an exception pending only for a bad type, which the
        // type name already ruled out; keep the script's state as it was.
        if (EG(exception) != nullptr) zend_clear_exception();
        return;
    }
    if (stream->orig_path != nullptr && stream->orig_path[0] != '\0')
        add_literal(stream->orig_path);
    else
        add_literal("empty orig_path");
}

void add_resource(zval* value) {
    const char* type = zend_rsrc_list_get_rsrc_type(Z_RES_P(value));
    if (type == nullptr) return;
    if (strcmp(type, "stream") == 0) {
        add_stream_path(value);
    } else if (has_prefix(type, "curl") == 1) {
        // Since PHP 8.0 curl handles are objects; a resource of this family is unknown.
        char text[kResourceTextSize];
        int n = snprintf(text, sizeof text, "resource %s unknown", type);
        if (n > 0)
            add_text(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    } else {
        add_text("", 0);
    }
}

// The effective URL of a curl handle, through curl_getinfo: the call is the module's, not
// the script's, so it is neither judged nor recorded.
void add_curl_handle_url(zval* handle) {
    auto* getinfo =
        static_cast<zend_function*>(zend_hash_str_find_ptr(CG(function_table), ZEND_STRL("curl_getinfo")));
    if (getinfo == nullptr || getinfo->type != ZEND_INTERNAL_FUNCTION) return;

    zval params[2];
    ZVAL_COPY_VALUE(&params[0], handle);
    ZVAL_LONG(&params[1], kCurlInfoEffectiveUrl);
    zval url;
    ZVAL_UNDEF(&url);
    engine_call_unrecorded(getinfo, &url, 2, params);
    if (EG(exception) != nullptr) zend_clear_exception();
    if (Z_TYPE(url) == IS_STRING && Z_STRLEN(url) > 0)
        add_text(Z_STRVAL(url), Z_STRLEN(url));
    else
        add_literal("empty url");
    zval_ptr_dtor(&url);
}

void add_object(zval* value) {
    zend_class_entry* ce = Z_OBJCE_P(value);
    if (ce != nullptr && zend_string_equals_literal(ce->name, "CurlHandle")) {
        add_curl_handle_url(value);
        return;
    }
    add_text("", 0);
}

}  // namespace

int zval_to_call_args(zval* value, const char* function_name) {
    if (value == nullptr) return 1;
    // A by-reference argument or an indirect slot stands for the value it points to.
    if (Z_TYPE_P(value) == IS_INDIRECT) value = Z_INDIRECT_P(value);
    ZVAL_DEREF(value);
    switch (Z_TYPE_P(value)) {
        case IS_STRING:
            if (Z_STRLEN_P(value) > 0) add_text(Z_STRVAL_P(value), Z_STRLEN_P(value));
            return 0;
        case IS_LONG: {
            char digits[16];
            int n = int_to_text(static_cast<int32_t>(static_cast<uint32_t>(Z_LVAL_P(value))), digits, 10);
            add_text(digits, static_cast<size_t>(n));
            return 0;
        }
        case IS_ARRAY: {
            HashTable* array = Z_ARRVAL_P(value);
            // An array that holds a reference to itself would never end.
            if (!(GC_FLAGS(array) & GC_IMMUTABLE)) {
                if (GC_IS_RECURSIVE(array)) return 0;
                GC_PROTECT_RECURSION(array);
            }
            int answer = 0;
            zval* element;
            ZEND_HASH_FOREACH_VAL(array, element) {
                if (zval_to_call_args(element, function_name) == 1) {
                    answer = 1;
                    break;
                }
            }
            ZEND_HASH_FOREACH_END();
            if (!(GC_FLAGS(array) & GC_IMMUTABLE)) GC_UNPROTECT_RECURSION(array);
            return answer;
        }
        case IS_RESOURCE:
            add_resource(value);
            return 0;
        case IS_OBJECT:
            add_object(value);
            return 0;
        default:
            add_text("", 0);
            return 0;
    }
}

void collect_call_args(const char* function_name) {
    zend_execute_data* frame = EG(current_execute_data);
    if (frame == nullptr || frame->func == nullptr) return;
    const zend_function* function = frame->func;
    if (function->common.num_args == 0 && !(function->common.fn_flags & ZEND_ACC_VARIADIC)) return;
    uint32_t passed = ZEND_CALL_NUM_ARGS(frame);
    for (uint32_t i = 1; i <= passed; ++i) {
        zval* argument = i <= ZEND_CALL_NUM_ARGS(frame) ? ZEND_CALL_ARG(frame, i) : nullptr;
        if (zval_to_call_args(argument, function_name) == 1) return;
    }
}
