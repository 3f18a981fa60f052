// Writer side of the hash database: build the CMPH function over the distinct keys,
// place each record in the slot the function names, write through a temporary file.
#include "module/hashdb/hdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "formats/byte_io.h"

namespace {

bool key_less(const hdb_record_t* a, const hdb_record_t* b) {
    return memcmp(a, b, kHdbKeyLength) < 0;
}

bool key_same(const hdb_record_t* a, const hdb_record_t* b) {
    return memcmp(a, b, kHdbKeyLength) == 0;
}

// CMPH fails or loops on repeated keys and must be told the true number of keys, so
// it gets one record per key; repeats merge their flags into the first.
std::vector<hdb_record_t> distinct_records(hdb_record_t* const* records) {
    std::vector<const hdb_record_t*> sorted;
    for (size_t i = 0; records != nullptr && records[i] != nullptr; ++i) sorted.push_back(records[i]);
    std::stable_sort(sorted.begin(), sorted.end(), key_less);
    std::vector<hdb_record_t> out;
    out.reserve(sorted.size());
    for (const hdb_record_t* r : sorted) {
        if (!out.empty() && key_same(&out.back(), r))
            out.back().flags |= r->flags;
        else
            out.push_back(*r);
    }
    return out;
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct packed_function {
    std::vector<unsigned char> bytes;  // packed size rounded up to kHdbAlign, zero padded
    size_t packed_size = 0;
};

bool build_function(CMPH_ALGO algorithm, std::vector<hdb_record_t>& keys, packed_function* out) {
    // CHD and CHD_PH never return from an empty key set.
    if (keys.empty() && algorithm != CMPH_BDZ && algorithm != CMPH_BDZ_PH) return false;
    std::vector<hdb_record_t*> pointers;
    for (hdb_record_t& r : keys) pointers.push_back(&r);
    pointers.push_back(nullptr);
    hdb_key_source src;
    hdb_key_source_init(&src, pointers.data(), static_cast<cmph_uint32>(keys.size()));
    cmph_config_t* config = cmph_config_new(&src.adapter);
    if (config == nullptr) return false;
    cmph_config_set_algo(config, algorithm);
    cmph_t* mph = cmph_new(config);
    if (mph == nullptr) {
        cmph_config_destroy(config);
        return false;
    }
    out->packed_size = cmph_packed_size(mph);
    size_t rounded = (out->packed_size + kHdbAlign - 1) / kHdbAlign * kHdbAlign;
    out->bytes.assign(rounded, 0);
    if (out->packed_size != 0) cmph_pack(mph, out->bytes.data());
    cmph_destroy(mph);
    cmph_config_destroy(config);
    return out->packed_size != 0;
}

}  // namespace

size_t hdb_write(CMPH_ALGO algorithm, hdb_record_t* const* records, size_t count, const char* path,
                 size_t* packed_size_out, size_t* slot_count_out) {
    if (path == nullptr || *path == '\0') return 0;
    std::vector<hdb_record_t> keys = distinct_records(records);
    if (keys.size() > UINT32_MAX) return 0;
    packed_function fn;
    if (!build_function(algorithm, keys, &fn)) return 0;
    if (packed_size_out != nullptr) *packed_size_out = fn.packed_size;

    std::vector<cmph_uint32> index(keys.size());
    cmph_uint32 max_index = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        index[i] =
            cmph_search_packed(fn.bytes.data(), reinterpret_cast<const char*>(&keys[i]), kHdbKeyLength);
        max_index = std::max(max_index, index[i]);
    }
    size_t slot_count = static_cast<size_t>(max_index) + 1;
    if (slot_count_out != nullptr) *slot_count_out = slot_count;

    std::vector<unsigned char> table(slot_count * kHdbSlotSize, 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        unsigned char* slot = table.data() + kHdbSlotSize * index[i];
        store_le_u64(slot + kHdbSlotOffHash, keys[i].hash);
        store_le_u16(slot + kHdbSlotOffVer, keys[i].ver);
        store_le_u16(slot + kHdbSlotOffDeep, keys[i].deep);
        store_le_u32(slot + kHdbSlotOffFlags, keys[i].flags);
    }

    unsigned char header[kHdbHeaderSize] = {};
    memcpy(header + kHdbOffMagic, kHdbMagic, sizeof kHdbMagic);
    store_le_u64(header + kHdbOffVersion, kHdbVersion);
    store_le_u64(header + kHdbOffCreated, static_cast<uint64_t>(time(nullptr)));
    store_le_u64(header + kHdbOffTableOffset, kHdbPackedOffset + fn.bytes.size());
    store_le_u64(header + kHdbOffSlotCount, slot_count);
    store_le_u64(header + kHdbOffPackedSize, fn.packed_size);
    store_le_u64(header + kHdbOffKeyCount, count);
    store_le_u64(header + kHdbOffReserved, 0);

    // PHP processes keep the old file mapped: write beside it and rename over it, so a
    // reader sees either the whole old database or the whole new one.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return 0;
    bool ok = fchmod(fd, 0644) == 0 && write_all(fd, header, sizeof header) &&
              write_all(fd, fn.bytes.data(), fn.bytes.size()) && write_all(fd, table.data(), table.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return 0;
    }
    return kHdbHeaderSize + fn.bytes.size() + kHdbSlotSize * slot_count;
}
