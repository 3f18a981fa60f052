// CMPH key source over an array of record pointers, used while a database is written.
#include "module/hashdb/hdb.h"

void hdb_key_source_init(hdb_key_source* src, hdb_record_t* const* records, cmph_uint32 count) {
    src->adapter.data = src;
    src->adapter.nkeys = count;
    src->adapter.read = hdb_keys_read;
    src->adapter.dispose = hdb_keys_dispose;
    src->adapter.rewind = hdb_keys_rewind;
    src->records = records;
    src->position = 0;
    src->key_length = kHdbKeyLength;
}

int hdb_keys_read(void* data, char** key, cmph_uint32* length) {
    auto* src = static_cast<hdb_key_source*>(data);
    // The record's own first 12 bytes: CMPH only reads them and hands them back to dispose.
    *key = reinterpret_cast<char*>(src->records[src->position]);
    *length = src->key_length;
    ++src->position;
    return static_cast<int>(src->key_length);
}

void hdb_keys_dispose(void*, char*, cmph_uint32) {}

void hdb_keys_rewind(void* data) {
    static_cast<hdb_key_source*>(data)->position = 0;
}
