/*
 * Loads a whitelist file whole into one buffer, indexes its records by name in a StrMap and
 * answers whether a rule id is whitelisted. Loading sorts the id lists in place, in descending
 * order, so that lookups can use binary search. Map values are addresses into the buffer, and one
 * empty-named record is held apart as the global list. Buffer, format version and global list are
 * file-wide state, so one whitelist is live at a time. A lookup tries the given entry first, then
 * the global list.
 */
#include "engine/rules_whitelist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "engine/current_script.h"
#include "formats/byte_io.h"

namespace {

alignas(16) unsigned char g_static_buffer[kRulesWhitelistStaticBufferSize];
// Either the static buffer or a malloc block; only the latter may be freed, so each release
// compares the two first.
unsigned char* g_buffer = g_static_buffer;
size_t g_capacity = kRulesWhitelistStaticBufferSize;
// Entries carry no format mark, so lookups need this version of the last file read to decode them.
uint32_t g_api_version = 0;
const unsigned char* g_global = nullptr;

// Ids of one record: where they start and how many there are.
struct IdList {
    unsigned char* ids;
    size_t count;
};

// The id list of an entry: API 3 points at 32 ids, API 4 at the count byte.
IdList entry_ids(const unsigned char* entry, uint32_t version) {
    auto* e = const_cast<unsigned char*>(entry);
    if (version == kRulesWhitelistApi3) return {e, kRulesWhitelistV3IdCount};
    return {e + kRulesWhitelistV4CountSize, e[0]};
}

bool has_nonzero_id(const IdList& list) {
    for (size_t i = 0; i < list.count; ++i) {
        if (load_le_u32(list.ids + i * kRulesWhitelistIdSize) != 0) return true;
    }
    return false;
}

// Ids may lie at any address: sorted through a local copy.
void sort_ids(const IdList& list) {
    // 256 slots are enough because API 4 keeps the count in one byte, at most 255, and API 3 has
    // 32 ids.
    uint32_t ids[256];
    for (size_t i = 0; i < list.count; ++i) ids[i] = load_le_u32(list.ids + i * kRulesWhitelistIdSize);
    std::sort(ids, ids + list.count, std::greater<uint32_t>());
    std::memcpy(list.ids, ids, list.count * kRulesWhitelistIdSize);
}

// The list must already be sorted in descending order. For id 2 in 9, 5, 2 the first probe is 5,
// the compare gives 1, and the search moves right and finds 2.
bool list_contains(const IdList& list, uint32_t id) {
    size_t lo = 0;
    size_t hi = list.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = rules_whitelist_compare(id, load_le_u32(list.ids + mid * kRulesWhitelistIdSize));
        if (c == 0) return true;
        if (c > 0) {
            lo = mid + 1;  // id smaller: it lies after mid in the descending list
        } else {
            hi = mid;
        }
    }
    return false;
}

void print_record(int fd, const char* name, const unsigned char* entry, const IdList& list,
                  uint32_t version) {
    // API 3 lists have a fixed length in which zeros are unused slots, so emptiness there means no
    // nonzero id, not a zero count.
    bool empty = version == kRulesWhitelistApi3 ? !has_nonzero_id(list) : list.count == 0;
    if (empty) {
        dprintf(fd, "\"%s\": []\n", name);
        return;
    }
    dprintf(fd, "\"%s\":\n", name);
    const void* address = entry;  // the id-list address that the map keeps
    if (reinterpret_cast<uintptr_t>(address) % 4 == 0) {
        dprintf(fd, "# rules padding ok [%p]\n", address);
    } else {
        dprintf(fd, "# rules bad padding warning [%p]\n", address);
    }
    for (size_t i = 0; i < list.count; ++i) {
        uint32_t id = load_le_u32(list.ids + i * kRulesWhitelistIdSize);
        if (version == kRulesWhitelistApi3 && id == 0) continue;
        dprintf(fd, "- %u\n", id);
    }
}

void handle_record(StrMap* map, const char* name, const unsigned char* entry, uint32_t version, int fd) {
    IdList list = entry_ids(entry, version);
    bool has_ids = has_nonzero_id(list);
    // Printing comes before sorting, so the output shows the ids in file order.
    if (fd >= 0) print_record(fd, name, entry, list, version);
    // Only the first empty-named record with a nonzero id becomes the global list; a later one, or
    // one without such an id, goes into the map under the empty name.
    if (name[0] == '\0' && g_global == nullptr && has_ids) {
        g_global = entry;
        sort_ids(list);
        return;
    }
    if (has_ids) sort_ids(list);
    // The value is the entry's address, put through the map's scratch slot.
    uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(entry));
    std::memcpy(&map->scratch, &address, sizeof address);
    strmap_put(map, name, &map->scratch, sizeof address);
}

void read_v3(StrMap* map, size_t size, int fd) {
    // The body must consist of whole records, or nothing is loaded. The caller has made sure that
    // size covers the version, so the subtraction cannot wrap.
    if ((size - kRulesWhitelistVersionSize) % kRulesWhitelistV3RecordSize != 0) return;
    for (size_t pos = kRulesWhitelistVersionSize; pos < size; pos += kRulesWhitelistV3RecordSize) {
        const unsigned char* record = g_buffer + pos;
        const char* name = reinterpret_cast<const char*>(record + kRulesWhitelistV3NameOffset);
        // A name that fills its field without a terminator cannot be used as a key.
        if (std::memchr(name, 0, kRulesWhitelistV3NameSize) == nullptr) continue;
        handle_record(map, name, record + kRulesWhitelistV3IdsOffset, kRulesWhitelistApi3, fd);
    }
}

void read_v4(StrMap* map, size_t size, int fd) {
    size_t pos = kRulesWhitelistVersionSize;
    while (pos < size) {
        // Each length is tested against the bytes left before it is used. A damaged record ends
        // the parse, since the start of the next one depends on its lengths; records already
        // handled stay in the map.
        if (size - pos <= kRulesWhitelistV4NameLengthSize) return;
        size_t name_length = load_le_u16(g_buffer + pos);
        size_t name_at = pos + kRulesWhitelistV4NameLengthSize;
        if (size - name_at <= name_length) return;
        size_t count_at = name_at + name_length;
        if (size - count_at <= kRulesWhitelistV4CountSize) return;
        size_t ids_at = count_at + kRulesWhitelistV4CountSize;
        size_t id_bytes = static_cast<size_t>(g_buffer[count_at]) * kRulesWhitelistIdSize;
        if (size - ids_at < id_bytes) return;
        const char* name = reinterpret_cast<const char*>(g_buffer + name_at);
        // The stored length counts the terminator, so even an empty name has length 1.
        if (name_length == 0 || std::memchr(name, 0, name_length) == nullptr) return;
        handle_record(map, name, g_buffer + count_at, kRulesWhitelistApi4, fd);
        pos = ids_at + id_bytes;
    }
}

}  // namespace

int rules_whitelist_compare(uint32_t a, uint32_t b) {
    if (a < b) return 1;
    if (a > b) return -1;
    return 0;
}

int print_rules_whitelist(StrMap* map, const char* path, int fd) {
    // The entries of an earlier read point into the buffer that this read overwrites.
    rules_current_whitelist_forget();
    g_global = nullptr;
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    if (fd >= 0) dprintf(fd, "---\n");
    struct stat st;
    if (fstat(file, &st) != 0) {
        close(file);
        return 0;
    }
    size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    bool have_buffer = true;
    // The old block is freed rather than grown, since its bytes are not needed. If malloc fails,
    // the static buffer is put back so that later reads still have one, and this read loads
    // nothing.
    if (size >= g_capacity) {
        if (g_buffer != g_static_buffer) std::free(g_buffer);
        g_buffer = static_cast<unsigned char*>(std::malloc(size));
        g_capacity = size;
        if (g_buffer == nullptr) {
            g_buffer = g_static_buffer;
            g_capacity = kRulesWhitelistStaticBufferSize;
            have_buffer = false;
        }
    }
    size_t got = 0;
    while (have_buffer && got < size) {
        ssize_t n = read(file, g_buffer + got, size - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (have_buffer && got == size && size >= kRulesWhitelistVersionSize) {
        g_api_version = load_le_u32(g_buffer);
        if (fd >= 0) dprintf(fd, "# API_VER: %u\n", g_api_version);
        if (map != nullptr && g_api_version == kRulesWhitelistApi3) read_v3(map, size, fd);
        if (map != nullptr && g_api_version == kRulesWhitelistApi4) read_v4(map, size, fd);
    }
    if (fd >= 0) dprintf(fd, "...\n");
    close(file);
    return 0;
}

int rules_whitelist_load(StrMap* map, const char* path) {
    return print_rules_whitelist(map, path, -1);
}

int rules_whitelist_entry_has_id(const void* entry, uint32_t rule_id) {
    const auto* e = static_cast<const unsigned char*>(entry);
    uint32_t version = g_api_version;
    if (version != kRulesWhitelistApi3 && version != kRulesWhitelistApi4) return 0;
    if (e != nullptr) {
        IdList list = entry_ids(e, version);
        if (list.count != 0) {
            // A first id of 0 allows every rule: after the descending sort it means that all ids
            // of the entry are 0. An API 4 entry with count 0 does not get here and leaves the
            // answer to the global list.
            if (load_le_u32(list.ids) == 0 || list_contains(list, rule_id)) return 1;
        }
    }
    if (g_global != nullptr) {
        IdList list = entry_ids(g_global, version);
        if (list.count != 0 && list_contains(list, rule_id)) return 1;
    }
    return 0;
}

int rules_whitelist_has_id(uint32_t rule_id) {
    return rules_whitelist_entry_has_id(rules_current_whitelist(), rule_id);
}

void rules_whitelist_free(StrMap* map) {
    rules_current_whitelist_forget();
    g_global = nullptr;
    static const StrMap kEmpty{};
    // An all-zero map has nothing to release. The memset at the end restores that state, so a
    // second call returns here.
    if (map == nullptr || std::memcmp(map, &kEmpty, sizeof kEmpty) == 0) return;
    for (;;) {
        // The iteration starts afresh after each removal, so no iterator is used across a change
        // to the map.
        StrMapIter it = strmap_iter_begin();
        const char* key = strmap_iter_next(map, &it);
        if (key == nullptr) break;
        strmap_remove(map, key);
    }
    strmap_free(map);
    std::memset(map, 0, sizeof *map);
}

// Addresses into a malloc block, such as map entries and the global list, must not be used after
// this.
void rules_whitelist_buffer_reset() {
    if (g_buffer != g_static_buffer) std::free(g_buffer);
    g_buffer = g_static_buffer;
    g_capacity = kRulesWhitelistStaticBufferSize;
}

uint32_t rules_whitelist_api_version() {
    return g_api_version;
}
const void* rules_whitelist_global() {
    return g_global;
}
