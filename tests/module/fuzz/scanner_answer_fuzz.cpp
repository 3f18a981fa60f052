// libFuzzer target: a scanner stand-in that answers the fuzz input (or closes early)
// through a socket pair, read by the answer reader.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "module/scanner_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    if (size > 0) (void)!write(pair[1], data, size < 4096 ? size : 4096);
    close(pair[1]);
    unsigned char answer = 0;
    long n = static_cast<long>(read(pair[0], &answer, 1));
    close(pair[0]);
    int verdict = scanner_answer_verdict(&answer, n);
    if (verdict != kScannerClean && verdict != kScannerMalware && verdict != kScannerNoAnswer)
        __builtin_trap();
    if (verdict == kScannerMalware && !(size > 0 && data[0] == kScannerAnswerMalware)) __builtin_trap();
    return 0;
}
