// The parts of a recognizer result that reporting reads and the hash-database results
// fill. The module copies between this and the engine's RecognizerResult, so the
// reporting code does not depend on the matcher's headers.
#pragma once

#include <cstdint>

// Recognizer ids.
inline constexpr uint32_t kRecognizerCommon = 4;
inline constexpr uint32_t kRecognizerInternal = 5;
inline constexpr uint32_t kRecognizerSegfault = 6;
inline constexpr uint32_t kRecognizerOutOfMemory = 7;

// Action values of a result's flag.
inline constexpr int kActionLog = 0;
inline constexpr int kActionBlock = 1;
inline constexpr int kActionKill = 2;
inline constexpr int kActionDisabled = 3;

struct recognizer_report {
    int found;
    uint32_t recognizer_id;
    uint32_t sub_id;  // rule id
    int flag;         // action to report
    int cap;
    const char *description;
    const char *recognizer_name;
};
