// Remote file-hash lookup over HTTPS: asks the lookup service whether the SHA-256 of
// held-back stream data is listed as black or white. One libcurl easy handle and one
// request body per process, both reused for every lookup. libcurl is loaded, and the
// handle made, by the first lookup (module/curl_library.h).
#pragma once

#include <cstddef>

#include "module/data_buffer.h"

enum hash_lookup_verdict_code {
    kLookupWhite = 0,
    kLookupBlack = 1,
    kLookupUnknown = 2,  // neither list names the hash, or no usable answer
};

// The PHP request waits on the lookup, so the whole transfer, connect included, is bound.
constexpr long kHashLookupTimeoutMs = 1000;

// Request body: {"hashes": ["<64 hex digits>"]}, exactly this long, no terminator.
constexpr size_t kLookupBodyLength = 80;
constexpr size_t kLookupBodyCapacity = 81;
constexpr size_t kLookupBodyHashOffset = 13;
constexpr char kLookupPathAndQuery[] = "/api/hashes/check?server_id=ZENTRIXAV&indexed=1";

// Answers grow in steps of this size; a larger answer is not the service's and is refused.
constexpr size_t kLookupAnswerStep = 1024;
constexpr size_t kLookupAnswerMax = 64 * 1024;

// Module start: the request body. 0, or -1 when it could not be made (every lookup then
// gives kLookupUnknown).
int hash_lookup_init();
// Loads libcurl, makes its global state and the handle; the time limit and connect bound
// are timeout_ms. 0, or -1 when libcurl is missing or any of them could not be made.
int hash_lookup_setup(long timeout_ms);
// The verdict on the data from its start to its length, asked of the host that the
// hash_lookup_host setting names (no host: kLookupUnknown without a transfer). The first
// lookup with a host runs hash_lookup_setup; when that fails, kLookupUnknown.
int hash_lookup_check(const DataBuffer* data);
// The same for data in two pieces, judged as the bytes of the first then the second.
int hash_lookup_check_pieces(const unsigned char* first, uint64_t first_length, const unsigned char* second,
                             uint64_t second_length);
// Posts the body to the URL; the answer (caller frees), or null when the transfer
// failed, the status was not a success or nothing came back.
DataBuffer* hash_lookup_post(const char* url, DataBuffer* body);
// Module end: the handle, the header list, the body and libcurl's global state (the
// library stays loaded).
void hash_lookup_cleanup();

// "https://" + host + path and query into out; 0, or -1 when the host is missing or
// empty or the URL does not fit.
int hash_lookup_url(const char* host, char* out, size_t size);
// Reads an answer: a non-empty "black" list gives kLookupBlack, else a non-empty
// "white" list kLookupWhite, else kLookupUnknown.
int hash_lookup_verdict(const unsigned char* answer, size_t length);

// libcurl callbacks. userdata: the body (DataBuffer*) for the reader, a DataBuffer**
// for the writer, whose answer buffer is made by the first chunk.
size_t lookup_body_read(char* out, size_t size, size_t count, void* userdata);
size_t lookup_response_write(char* chunk, size_t size, size_t count, void* userdata);
