// libFuzzer target: the dump reader's header and image checks on arbitrary bytes. The
// checks take a buffer, so no mapping at the recorded address is needed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "shared-storage/storage_dump.h"
#include "formats/storage_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader sees the header first, against the file size, then the mapped bytes.
    if (size >= kDumpHeaderSize) {
        uint8_t header[kDumpHeaderSize];
        std::memcpy(header, data, sizeof header);
        (void)storage_check_dump_header(header, size);
    }
    std::vector<uint8_t> copy(data, data + size);  // exact bounds for the address sanitizer
    (void)storage_check_dump(copy.data(), copy.size());
    return 0;
}
