/*
 * Asks a local scanner over a Unix socket whether data is malware and turns the outcome into a
 * block or pass decision. Each check opens its own connection, sends the length and the data in
 * one gathered message, waits for a single byte and closes again. The socket is non-blocking, so a
 * full buffer or a late answer is waited for with poll against a deadline. Only a definite malware
 * answer blocks; a failure at any step lets the data pass.
 */
#include "module/scanner_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "module/module_settings.h"
#include "module/socket_client.h"

namespace {

// The monotonic clock keeps the deadlines right when the system time is set during an exchange.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the events until the deadline; 1 ready, 0 time ran out, -1 failure.
int wait_until(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        // The remaining time is worked out anew on each turn, so signals cannot stretch the wait;
        // past the deadline poll still checks once without waiting.
        int64_t left = deadline_ms - now_ms();
        if (left < 0) left = 0;
        struct pollfd p = {fd, events, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0) return 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// The non-blocking socket takes what fits in its buffer; the rest follows as the
// scanner reads, until all is sent or the time is up. 0 when everything went out.
int send_whole(int fd, struct iovec* parts, int count, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (count > 0) {
        struct msghdr msg = {};
        msg.msg_iov = parts;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL: a scanner that went away must not kill the PHP process.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (wait_until(fd, POLLOUT, deadline) != 1) return -1;
            continue;
        }
        auto sent = static_cast<size_t>(n);
        // After a partial send the finished parts are skipped and the current one is moved on.
        // With parts of 8 and 100 bytes and 50 sent, the header goes, 42 remain, and the second
        // part continues at offset 42 with 58 bytes left. Empty parts are skipped too, since 0 >=
        // 0. The caller's array is changed on the way.
        while (count > 0 && sent >= parts->iov_len) {
            sent -= parts->iov_len;
            parts++;
            count--;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
            parts->iov_len -= sent;
        }
    }
    return 0;
}

}  // namespace

int scanner_answer_verdict(const unsigned char* answer, long read_result) {
    // A read of 0 means the scanner closed the connection and -1 a failed read; in both cases the
    // byte holds no answer.
    if (answer == nullptr || read_result != 1) return kScannerNoAnswer;
    return answer[0] == kScannerAnswerMalware ? kScannerMalware : kScannerClean;
}

int malware_scanner_check(const char* path, int send_buffer, const unsigned char* data, uint64_t length) {
    return malware_scanner_check_pieces(path, send_buffer, data, length, nullptr, 0);
}

int malware_scanner_check_pieces(const char* path, int send_buffer, const unsigned char* first,
                                 uint64_t first_length, const unsigned char* second, uint64_t second_length) {
    int* slot = socket_slot(kSocketScanner);
    socket_slot_close(slot);
    int fd = connect_unix(path, send_buffer, kScannerConnectTimeoutMs);
    if (fd < 0) return kScannerUnreachable;
    *slot = fd;

    // A null piece counts as empty whatever length came with it, so the header and the send agree
    // and no null pointer is read.
    if (first == nullptr) first_length = 0;
    if (second == nullptr) second_length = 0;
    uint64_t length = first_length + second_length;
    // The highest byte goes first: a length of 258 gives six zero bytes, then 1 and 2.
    unsigned char header[kScannerLengthBytes];
    for (size_t i = 0; i < kScannerLengthBytes; i++)
        header[i] = static_cast<unsigned char>(length >> (8 * (kScannerLengthBytes - 1 - i)));
    // One gathered send straight from where the pieces lie: no copy of the data.
    struct iovec parts[3] = {{header, sizeof header},
                             {const_cast<unsigned char*>(first), first_length},
                             {const_cast<unsigned char*>(second), second_length}};
    // This result stands when the send or the wait for the answer fails.
    int result = kScannerNoAnswer;
    if (send_whole(fd, parts, second_length > 0 ? 3 : 2, kScannerSendTimeoutMs) == 0 &&
        wait_until(fd, POLLIN, now_ms() + kScannerAnswerTimeoutMs) == 1) {
        unsigned char answer = 0;
        ssize_t n;
        do {
            n = read(fd, &answer, 1);
        } while (n < 0 && errno == EINTR);
        result = scanner_answer_verdict(&answer, static_cast<long>(n));
    }
    socket_slot_close(slot);
    return result;
}

int malware_scanner_check_buffer(const DataBuffer* data) {
    if (data == nullptr) return 0;
    return malware_scanner_check_data(data->bytes, data->length, nullptr, 0);
}

int malware_scanner_check_data(const unsigned char* first, uint64_t first_length, const unsigned char* second,
                               uint64_t second_length) {
    ModuleSettings* settings = module_settings();
    const char* path = settings->mw_scanner_socket;
    if (path == nullptr || path[0] == '\0') return 0;
    int result =
        malware_scanner_check_pieces(path, settings->buffer_size, first, first_length, second, second_length);
    // Only a failed connect clears the path, after which later calls return 0 at the test above
    // without a connect. A scanner that gave no answer keeps its path and is asked again next
    // time.
    if (result == kScannerUnreachable) settings->mw_scanner_socket = nullptr;
    return result == kScannerMalware ? 1 : 0;
}
