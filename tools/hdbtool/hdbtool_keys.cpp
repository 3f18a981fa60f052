// Parsing of key lines and list specs, and the GLib key set.
#include "tools/hdbtool/hdbtool_keys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Turns key texts and list specs into numbers through one bounded reader, and keeps key records
// unique in a GLib hash table. The reader moves the caller's pointer past the digits only on
// success, so after a refusal the caller can still look at the character where the number should
// start. The table owns copies of the records and finds them by hash, ver and deep, with flags
// left out of the key.
bool parse_unsigned(const char** p, int base, unsigned long long max, unsigned long long* out) {
    const char* s = *p;
    if (*s == '-' || *s == '+') return false;
    char* end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, base);
    if (end == s || errno == ERANGE || v > max) return false;
    *out = v;
    *p = end;
    return true;
}

}  // namespace

bool parse_key_line(const char* text, hdb_record_t* record) {
    if (text == nullptr) return false;
    // Blanks go first so that the sign check in parse_unsigned sees the first real character;
    // strtoull would skip them itself and wrap a negative number to a huge one.
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    unsigned long long v;
    hdb_record_t r = *record;
    if (strchr(p, ':') == nullptr) {
        if (!parse_unsigned(&p, 16, UINT64_MAX, &v)) return false;
        r.hash = v;
        if (*p == ',') {
            const char* q = p + 1;
            // A deep that does not start with a digit is ignored and the default stays; for
            // 1a2b,70000 the reader fails with q still on the 7, so the line is refused.
            if (parse_unsigned(&q, 10, UINT16_MAX, &v))
                r.deep = static_cast<uint16_t>(v);
            else if (*q >= '0' && *q <= '9')
                return false;  // a deep too large for its field
        }
    } else {
        if (!parse_unsigned(&p, 10, UINT16_MAX, &v) || *p != ':') return false;
        r.ver = static_cast<uint16_t>(v);
        ++p;
        if (!parse_unsigned(&p, 10, UINT16_MAX, &v) || *p != ':') return false;
        r.deep = static_cast<uint16_t>(v);
        ++p;
        if (!parse_unsigned(&p, 16, UINT64_MAX, &v)) return false;
        r.hash = v;
        if (*p == ',') {
            const char* q = p + 1;
            if (parse_unsigned(&q, 10, UINT32_MAX, &v)) {
                if (v != 0) r.flags = static_cast<uint32_t>(v);
            } else if (*q >= '0' && *q <= '9') {
                return false;
            }
        }
    }
    if (r.hash == 0) return false;
    *record = r;
    return true;
}

bool parse_list_spec(const char* spec, uint16_t* ver, uint32_t* flags, char* path, size_t path_room) {
    if (spec == nullptr || path == nullptr || path_room == 0) return false;
    const char* p = spec;
    unsigned long long v;
    if (!parse_unsigned(&p, 10, UINT16_MAX, &v) || *p != ':') return false;
    *ver = static_cast<uint16_t>(v);
    ++p;
    if (!parse_unsigned(&p, 10, UINT32_MAX, &v) || v == 0 || *p != ':') return false;
    *flags = static_cast<uint32_t>(v);
    ++p;
    size_t len = strnlen(p, path_room - 1);
    if (len == 0) return false;
    memcpy(path, p, len);
    path[len] = '\0';
    return true;
}

// Must use no byte that key_equal ignores, or equal keys could land in different buckets and never
// merge.
guint key_hash(gconstpointer key) {
    uint32_t w[3];
    memcpy(w, key, sizeof w);
    return w[0] ^ w[1] ^ w[2];
}

gboolean key_equal(gconstpointer a, gconstpointer b) {
    return memcmp(a, b, kHdbKeyLength) == 0;
}

GHashTable* key_set_new() {
    return g_hash_table_new_full(key_hash, key_equal, g_free, nullptr);
}

void key_set_add(GHashTable* set, const hdb_record_t* record) {
    auto* present = static_cast<hdb_record_t*>(g_hash_table_lookup(set, record));
    if (present != nullptr) {
        // Flags are not part of the hashed bytes, so changing them in place leaves the record
        // findable.
        present->flags |= record->flags;
        return;
    }
    auto* copy = g_new(hdb_record_t, 1);
    *copy = *record;
    // g_hash_table_add stores the pointer as both key and value, which is why the lookup above
    // returns the record itself.
    g_hash_table_add(set, copy);
}

hdb_record_t** key_set_array(GHashTable* set, size_t* count) {
    size_t n = g_hash_table_size(set);
    // The extra zeroed slot is the null end. The pointers stay owned by the set and must not be
    // used after it is destroyed.
    auto** out = g_new0(hdb_record_t*, n + 1);
    GHashTableIter it;
    gpointer key;
    size_t i = 0;
    g_hash_table_iter_init(&it, set);
    while (g_hash_table_iter_next(&it, &key, nullptr)) out[i++] = static_cast<hdb_record_t*>(key);
    *count = n;
    return out;
}
