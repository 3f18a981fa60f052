/*
 * Compiles an expression with PCRE, studies it and copies both results out as plain bytes, so that
 * no PCRE object outlives the call.
 */
#include "sigforge/pcre_compiler.h"

#include <pcre.h>

#include <cstring>

namespace sigforge::pcre8 {
namespace {

// The study data block itself (what the extra-data record's study-data field points to).
const uint8_t* StudyBlock(const pcre_extra* extra) {
    // The flag tells whether study_data is set at all, so it is checked before the field is read.
    if (extra == nullptr || (extra->flags & PCRE_EXTRA_STUDY_DATA) == 0) return nullptr;
    return static_cast<const uint8_t*>(extra->study_data);
}

}  // namespace

MaybeError Compile(const std::string& expression, int options, Compiled& out) {
    // Reset first, so a failed call leaves both vectors empty.
    out = Compiled{};
    const Error failure{"can not compile string", std::nullopt};
    const char* error_text = nullptr;
    int error_offset = 0;
    pcre* code = pcre_compile(expression.c_str(), options, &error_text, &error_offset, nullptr);
    if (code == nullptr) return failure;
    const char* study_error = nullptr;
    pcre_extra* extra = pcre_study(code, 0, &study_error);
    // pcre_study also returns null when it finds nothing useful, so the error text, not the
    // pointer, marks a failure.
    if (study_error != nullptr) {
        pcre_free(code);
        return failure;
    }
    size_t code_size = 0;
    if (pcre_fullinfo(code, extra, PCRE_INFO_SIZE, &code_size) != 0 || code_size == 0) {
        pcre_free_study(extra);
        pcre_free(code);
        return failure;
    }
    out.code.assign(reinterpret_cast<const uint8_t*>(code),
                    reinterpret_cast<const uint8_t*>(code) + code_size);
    size_t study_size = 0;
    const uint8_t* block = StudyBlock(extra);
    // Having no study data is no error; study then stays empty.
    if (block != nullptr && pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &study_size) == 0 &&
        study_size > 0) {
        out.study.assign(block, block + study_size);
    }
    pcre_free_study(extra);
    pcre_free(code);
    return std::nullopt;
}

}  // namespace sigforge::pcre8
