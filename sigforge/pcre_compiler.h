// A thin layer over PCRE's compiler for the confirmation patterns of prefiltered
// expressions: the compiled pattern's bytes and its study data's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sigforge/error.h"

namespace sigforge::pcre8 {

struct Compiled {
    std::vector<uint8_t> code;   // PCRE_INFO_SIZE bytes of the compiled pattern
    std::vector<uint8_t> study;  // PCRE_INFO_STUDYSIZE bytes of the study data, maybe none
};

// Compiles and studies `expression` with `options`; the error reads "can not compile string".
MaybeError Compile(const std::string& expression, int options, Compiled& out);

}  // namespace sigforge::pcre8
