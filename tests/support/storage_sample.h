// A small rule-storage-like content (a map of texts at root pointer 0) built the same
// way in any region, and its check on a loaded image.
#ifndef VEXA_TESTS_STORAGE_STORAGE_SAMPLE_H
#define VEXA_TESTS_STORAGE_STORAGE_SAMPLE_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared-storage/storage_arena.h"
#include "shared-storage/storage_file.h"
#include "shared-storage/string_map.h"

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline constexpr uint64_t kSampleSize = 4096;
inline const char* const kSampleKeys[] = {"alpha", "beta", "gamma", "delta", "epsilon"};

// Initialises the region, fills a map from each key to the address of its text, and registers the
// map as root pointer 0. Stops with false at the first step that fails, for example when `size` is
// too small for the contents.
inline bool build_sample(void* region, uint64_t size = kSampleSize) {
    if (brp_init(region, size) != 0) return false;
    auto* map = static_cast<StrMap*>(brp_calloc(region, 1, sizeof(StrMap)));
    if (map == nullptr) return false;
    for (const char* key : kSampleKeys) {
        std::string text = std::string("text of ") + key;
        // A failed copy shows up as address 0 and is caught before the insert.
        uint64_t address = reinterpret_cast<uintptr_t>(brp_strdup(region, text.c_str()));
        if (address == 0 || brp_strmap_put(map, key, &address, sizeof address, region) != 0) return false;
    }
    return brp_make_pointers_table(region, 1) == 0 && brp_set_pointer_to_number(region, 0, map) == 0;
}

// Empty when the image holds the sample, else what is wrong.
inline std::string sample_problem(void* image) {
    auto* map = static_cast<const StrMap*>(brp_get_pointer_with_number(image, 0));
    if (map == nullptr) return "no root";
    auto* base = static_cast<uint8_t*>(image);
    // Checked before the map is read: the root must lie in [base, base + size), so with size 4096
    // offset 4095 passes and 4096 does not.
    if (reinterpret_cast<const uint8_t*>(map) < base ||
        reinterpret_cast<const uint8_t*>(map) >= base + brp_get_region_size(image)) {
        return "root outside the image";
    }
    for (const char* key : kSampleKeys) {
        void* value = strmap_get(map, key);
        if (value == nullptr) return std::string("missing ") + key;
        uint64_t address;
        std::memcpy(&address, value, sizeof address);
        // Follows the stored value as an absolute address, so the image's pointers must already
        // match the place where it is loaded.
        if (std::string(reinterpret_cast<const char*>(address)) != std::string("text of ") + key) {
            return std::string("wrong text for ") + key;
        }
    }
    return "";
}

// Two builds at different addresses, as the storage builder makes them.
struct SampleImages {
    // Each buffer is 4096 / 8 = 512 zeroed words. Both exist at once, so their addresses differ.
    // The second is not built if the first fails.
    SampleImages() : first(kSampleSize / 8, 0), second(kSampleSize / 8, 0) {
        built = build_sample(first.data()) && build_sample(second.data());
    }
    std::vector<uint64_t> first, second;
    bool built;
};

#endif
