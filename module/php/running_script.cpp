/*
 * Tells what the engine is running from its current frame. active_function_text asks
 * current_include_kind first, so an include or eval wins over the function around it, and only
 * then looks at the active class and function. Its result sits in one static buffer that the next
 * call overwrites, so a caller that keeps the text must copy it.
 */
#include "module/php/running_script.h"

#include <cstdio>

#include "engine/address_probe.h"
#include "module/php/php_compat.h"

namespace {

constexpr size_t kActiveFunctionTextSize = 256;  // 255 characters and a terminator
char g_active_function_text[kActiveFunctionTextSize];

const char* include_kind_name(int kind) {
    switch (kind) {
        case kIncludeKindEval: return "eval";
        case kIncludeKindInclude: return "include";
        case kIncludeKindIncludeOnce: return "include_once";
        case kIncludeKindRequire: return "require";
        case kIncludeKindRequireOnce: return "require_once";
        // kIncludeKindNone also ends here; null tells the caller to go on to the function name.
        default: return nullptr;
    }
}

}  // namespace

int current_include_kind() {
    const zend_execute_data* frame = EG(current_execute_data);
    if (frame == nullptr || frame->func == nullptr || !ZEND_USER_CODE(frame->func->type)) return kIncludeKindNone;
    // The operation pointer of a frame that is being torn down may be stale.
    const zend_op* operation = frame->opline;
    // The probe has to come before the opcode is read, as a stale pointer need not be null.
    if (operation == nullptr || !is_address_mapped(operation)) return kIncludeKindNone;
    if (operation->opcode != ZEND_INCLUDE_OR_EVAL) return kIncludeKindNone;
    return static_cast<int>(operation->extended_value);
}

const char* active_function_text() {
    const char* kind = include_kind_name(current_include_kind());
    const char* text = kind;
    if (text == nullptr) {
        const zend_execute_data* frame = EG(current_execute_data);
        // Settles a nameless internal function before the lookup below, whose fallback is "main".
        if (zend_is_executing() && frame != nullptr && frame->func != nullptr &&
            frame->func->type == ZEND_INTERNAL_FUNCTION && frame->func->common.function_name == nullptr)
            text = "Unknown";
    }
    if (text != nullptr) {
        snprintf(g_active_function_text, sizeof g_active_function_text, "%s", text);
        return g_active_function_text;
    }
    const char* function = get_active_function_name();
    if (function == nullptr || function[0] == '\0') {
        snprintf(g_active_function_text, sizeof g_active_function_text, "%s", "main");
        return g_active_function_text;
    }
    const char* separator = "";
    const char* class_name = get_active_class_name(&separator);
    // Method bar of class Foo gives "Foo::bar", a plain function just "bar"; longer texts are cut
    // at 255 characters.
    snprintf(g_active_function_text, sizeof g_active_function_text, "%s%s%s", class_name ? class_name : "",
             separator ? separator : "", function);
    return g_active_function_text;
}
