// What a hash-database hit or miss reports. Each fills a result the caller has zeroed;
// found becomes 1 and the cap is left alone.
#pragma once

#include "engine/recognizer_result.h"

// Call chain not in the database: a logged open-for-write or exec call.
void hdb_result_open_write(RecognizerResult* r);
// Black (low byte 0) or grey hash; internal ones are logged by the Internal recognizer.
void hdb_result_hash(RecognizerResult* r, unsigned hit_code, int internal);
void hdb_result_ef1(RecognizerResult* r, int internal);
void hdb_result_black_url(RecognizerResult* r);

// Hit code of a record's flags: 3840 + number of the lowest set bit, 0 when none.
unsigned hdb_hit_code(uint32_t flags);
