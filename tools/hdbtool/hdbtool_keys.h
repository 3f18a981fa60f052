// Key texts and the key set of hdbtool.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

#include "formats/hdb_format.h"

// Parses a list line ("hash[,deep]", hex hash) or a key text ("ver:deep:hash[,flags]").
// Fields the text does not give keep the record's values; flags given and not 0
// replace the record's. False when the text holds no key (no hash, hash 0, a number
// out of its field's range).
bool parse_key_line(const char* text, hdb_record_t* record);

// A list spec "ver:flags:file" of make. False when it cannot be parsed, flags are 0 or
// the file name is empty. The path keeps at most path_room - 1 characters.
bool parse_list_spec(const char* spec, uint16_t* ver, uint32_t* flags, char* path, size_t path_room);

// Set of key records: flags of a key added again are ORed into the present record.
GHashTable* key_set_new();
void key_set_add(GHashTable* set, const hdb_record_t* record);
// Null-ended array of the set's records (set iteration order); free with g_free.
hdb_record_t** key_set_array(GHashTable* set, size_t* count);

guint key_hash(gconstpointer key);
gboolean key_equal(gconstpointer a, gconstpointer b);
