// libFuzzer target: every line parser of the list files on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rulepack/list_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char line[kListLineSize];
    size_t len = size < kListLineSize - 1 ? size : kListLineSize - 1;
    memcpy(line, data, len);
    line[len] = 0;
    char out[kListLineSize];
    uint32_t flags = 0;
    int32_t log_only = 0;
    black_url_key(line, out);
    params_line_parse(line, out, &flags);
    rce_line_parse(line, out, &log_only);
    suspicious_line_entry(line, out);
    return 0;
}
