// libFuzzer: hdbtool's key lines and list specs.
#include <cstdint>
#include <string>

#include "tools/hdbtool/hdbtool_keys.h"

// Runs both parsers on the input as zero-terminated text, which ends at its first zero byte, and
// ignores their results: a finding is a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    hdb_record_t r{0, 0, 12, 1};
    parse_key_line(text.c_str(), &r);
    uint16_t ver;
    uint32_t flags;
    char path[4096];
    parse_list_spec(text.c_str(), &ver, &flags, path, sizeof path);
    return 0;
}
