// Unaligned little-endian loads and stores: every on-disk format of the system (storage
// images, .rules.v2, white lists, the hash database) reads and writes its fields here.
// Fields sit at any byte address, so they are copied, never dereferenced through a cast.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace byte_io_detail {

template <typename T>
T from_little(T v) {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
    } else if constexpr (std::endian::native == std::endian::big && sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
    } else if constexpr (std::endian::native == std::endian::big && sizeof(T) == 8) {
        return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
    } else {
        return v;
    }
}

template <typename T>
T load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return from_little(v);
}

template <typename T>
void store(void* p, T v) {
    v = from_little(v);  // the swap is its own inverse
    std::memcpy(p, &v, sizeof v);
}

}  // namespace byte_io_detail

inline uint16_t load_le_u16(const void* p) {
    return byte_io_detail::load<uint16_t>(p);
}
inline uint32_t load_le_u32(const void* p) {
    return byte_io_detail::load<uint32_t>(p);
}
inline int32_t load_le_i32(const void* p) {
    return byte_io_detail::load<int32_t>(p);
}
inline uint64_t load_le_u64(const void* p) {
    return byte_io_detail::load<uint64_t>(p);
}
inline int64_t load_le_i64(const void* p) {
    return byte_io_detail::load<int64_t>(p);
}

inline void store_le_u16(void* p, uint16_t v) {
    byte_io_detail::store(p, v);
}
inline void store_le_u32(void* p, uint32_t v) {
    byte_io_detail::store(p, v);
}
inline void store_le_i32(void* p, int32_t v) {
    byte_io_detail::store(p, v);
}
inline void store_le_u64(void* p, uint64_t v) {
    byte_io_detail::store(p, v);
}
inline void store_le_i64(void* p, int64_t v) {
    byte_io_detail::store(p, v);
}
