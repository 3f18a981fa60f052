// The local malware scanner's exchange on its Unix socket: an 8-byte big-endian length
// and the data, answered by one byte (1: malware). Every step is bound in time, so a
// scanner that stalls costs the request at most a few seconds and lets the data through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/data_buffer.h"

enum scanner_result {
    kScannerClean = 0,
    kScannerMalware = 1,
    kScannerNoAnswer = 2,     // cut send, no answer in time, closed or failed read
    kScannerUnreachable = 3,  // the connect failed
};

constexpr uint8_t kScannerAnswerMalware = 1;
constexpr size_t kScannerLengthBytes = 8;
constexpr int kScannerConnectTimeoutMs = 1000;
// The whole request must be taken within this; a scanner that reads slowly gets the
// rest as it makes room.
constexpr int kScannerSendTimeoutMs = 1000;
constexpr int kScannerAnswerTimeoutMs = 1000;

// Reads the answer: read_result is what read() gave for the one-byte answer.
int scanner_answer_verdict(const unsigned char* answer, long read_result);

// One exchange on a new connection in this thread's scanner slot (the previous one is
// closed first, and this one after its answer).
int malware_scanner_check(const char* path, int send_buffer, const unsigned char* data, uint64_t length);
// The same for data in two pieces, sent as one request (the length of both, then each
// piece from where it lies).
int malware_scanner_check_pieces(const char* path, int send_buffer, const unsigned char* first,
                                 uint64_t first_length, const unsigned char* second, uint64_t second_length);

// The write guard's step: asks the scanner that mw_scanner_socket names, with the
// buffer_size setting. An unreachable scanner is forgotten until the settings are read
// again. 1 when the data is to be blocked, else 0.
int malware_scanner_check_buffer(const DataBuffer* data);
// The same for data in two pieces (the second may be null).
int malware_scanner_check_data(const unsigned char* first, uint64_t first_length, const unsigned char* second,
                               uint64_t second_length);
