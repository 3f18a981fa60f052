// The call-chain hash database: write (hdbtool), open / lookup / close (the module).
// The reader runs inside PHP hooks and cannot throw (system calls and CMPH only); the
// writer is hdbtool's.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cmph.h>

#include "formats/hdb_format.h"

// One open database: the descriptor stays open while the file is mapped read-only.
struct hdb_t {
    int fd;
    uint64_t length;
    const unsigned char* map;
    hdb_header header;
};

// Opens and checks a database; nullptr when the file is missing or cannot be trusted.
// The packed function (BDZ, BDZ_PH, CHD or CHD_PH) is checked against its packed size.
hdb_t* hdb_open(const char* path);
// Unmaps, closes and frees; a null handle is ignored.
void hdb_close(hdb_t* db);
// The matching 16-byte record inside the mapping, or nullptr. Flags of the key are ignored.
const hdb_record_t* hdb_lookup(const hdb_t* db, const hdb_record_t* key);
// Creation time of an open database.
uint64_t hdb_created(const hdb_t* db);
// Record count its writer's caller declared.
uint64_t hdb_key_count(const hdb_t* db);

// Builds the function over records (a null-ended array of pointers) with a CMPH
// algorithm and writes the file through a temporary beside path and a rename, so a
// failed build never leaves a broken database where the old one was. Gives the file
// size, or 0. count goes into the header's key count; the outputs, when given, receive
// the packed size and the slot count.
size_t hdb_write(CMPH_ALGO algorithm, hdb_record_t* const* records, size_t count, const char* path,
                 size_t* packed_size_out, size_t* slot_count_out);

// CMPH key source over an array of record pointers: each key is a record's own first
// 12 bytes. The adapter's data pointer is the source itself.
struct hdb_key_source {
    cmph_io_adapter_t adapter;
    hdb_record_t* const* records;
    cmph_uint32 position;
    cmph_uint32 key_length;
};

void hdb_key_source_init(hdb_key_source* src, hdb_record_t* const* records, cmph_uint32 count);
int hdb_keys_read(void* data, char** key, cmph_uint32* length);
void hdb_keys_dispose(void* data, char* key, cmph_uint32 length);
void hdb_keys_rewind(void* data);
