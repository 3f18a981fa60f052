// Packed layouts as CMPH 2.0 writes them (32-bit fields, little-endian, no alignment).
// Every size below comes from the file: checks subtract from what is left, never add to
// an untrusted value.
#include "module/hashdb/hdb_packed_check.h"

#include <cmph_types.h>

#include <bit>

#include "formats/byte_io.h"

namespace {

constexpr uint32_t kJenkinsHash = 0;
constexpr uint64_t kWord = 4;

uint64_t ceil_div(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

// A byte range of the packed function that is consumed field by field.
struct Span {
    const unsigned char* p;
    uint64_t left;

    bool take_u32(uint32_t* v) {
        if (left < kWord) return false;
        *v = load_le_u32(p);
        p += kWord;
        left -= kWord;
        return true;
    }
    bool skip(uint64_t n) {
        if (n > left) return false;
        p += n;
        left -= n;
        return true;
    }
};

// BDZ: algo, hash type (Jenkins), seed, r, rank table size, entries, b, 3r two-bit values.
bool bdz_trusted(const unsigned char* p, uint64_t size) {
    constexpr uint64_t kFixed = 20;
    if (size < kFixed || load_le_u32(p + 4) != kJenkinsHash) return false;
    uint64_t r = load_le_u32(p + 12);
    uint64_t rank_entries = load_le_u32(p + 16);
    uint64_t vertices = 3 * r;
    if (r == 0 || vertices > UINT32_MAX) return false;
    uint64_t rest = size - kFixed;
    if (rank_entries > rest / 4 || rest - 4 * rank_entries < 1) return false;
    rest -= 4 * rank_entries + 1;
    unsigned b = p[kFixed + 4 * rank_entries];
    if (b >= 32 || ((vertices - 1) >> b) >= rank_entries) return false;
    return ceil_div(vertices, 4) <= rest;
}

// BDZ_PH: algo, hash type (Jenkins), seed, r, then 3r values packed five to a byte.
bool bdz_ph_trusted(const unsigned char* p, uint64_t size) {
    constexpr uint64_t kFixed = 16;
    if (size < kFixed || load_le_u32(p + 4) != kJenkinsHash) return false;
    uint64_t r = load_le_u32(p + 12);
    uint64_t vertices = 3 * r;
    if (r == 0 || vertices > UINT32_MAX) return false;
    return ceil_div(vertices, 5) <= size - kFixed;
}

// Select structure: ones, zeros, a bit vector of ones + zeros bits in 32-bit words, and
// a table with the position of every 128th one. Queries scan the vector from a table
// entry until they have counted enough ones, so the vector must hold exactly `ones` ones
// and every table entry must be the true position; then a query for the k-th one
// (k < ones) and the step from one one to the next stay inside the vector.
struct Select {
    uint32_t ones;
    uint32_t zeros;
    const unsigned char* bits;
    uint64_t bit_count;

    bool bit(uint64_t i) const { return (bits[i >> 3] >> (i & 7)) & 1; }
};

constexpr uint32_t kSelectStep = 128;

bool select_trusted(Span s, uint64_t packed_bytes, Select* out) {
    if (packed_bytes > s.left) return false;
    s.left = packed_bytes;
    uint32_t ones = 0;
    uint32_t zeros = 0;
    if (!s.take_u32(&ones) || !s.take_u32(&zeros)) return false;
    uint64_t bit_count = static_cast<uint64_t>(ones) + zeros;
    if (bit_count > UINT32_MAX) return false;
    uint64_t vector_bytes = ceil_div(bit_count, 32) * kWord;
    uint64_t table_entries = (ones / kSelectStep) + 1;
    if (s.left != vector_bytes + table_entries * kWord) return false;
    *out = Select{ones, zeros, s.p, bit_count};
    const unsigned char* table = s.p + vector_bytes;
    uint64_t seen = 0;
    for (uint64_t i = 0; i < vector_bytes * 8; ++i) {
        if (!out->bit(i)) continue;
        if (i >= bit_count) return false;  // a one past the end would be counted by a scan
        if (seen % kSelectStep == 0 && load_le_u32(table + (seen / kSelectStep) * kWord) != i) return false;
        ++seen;
    }
    return seen == ones;
}

// Compressed sequence (CHD_PH's displacements): n, rem_r, total_length, select size,
// select, n rem_r-bit remainders, then total_length bits of stored values. Entry i
// spans [end(i-1), end(i)) of the stored bits, where end(i) = zeros before the i-th one
// shifted by rem_r plus remainder i.
bool sequence_trusted(Span s, uint32_t entries_needed) {
    uint32_t n = 0, rem_r = 0, total_length = 0, select_bytes = 0;
    if (!s.take_u32(&n) || !s.take_u32(&rem_r) || !s.take_u32(&total_length) || !s.take_u32(&select_bytes))
        return false;
    if (n != entries_needed || n == 0 || rem_r == 0 || rem_r >= 32 || select_bytes % kWord != 0) return false;
    Select sel;
    if (!select_trusted(s, select_bytes, &sel) || sel.ones != n) return false;
    s.skip(select_bytes);
    uint64_t rem_bits = static_cast<uint64_t>(n) * rem_r;
    if (rem_bits > UINT32_MAX) return false;
    const unsigned char* rems = s.p;
    if (!s.skip(ceil_div(rem_bits, 32) * kWord)) return false;
    if (ceil_div(total_length, 32) * kWord > s.left) return false;
    uint64_t previous_end = 0;
    uint64_t one = 0;
    for (uint64_t i = 0; i < sel.bit_count; ++i) {
        if (!sel.bit(i)) continue;
        uint64_t rem = 0;
        for (uint32_t b = 0; b < rem_r; ++b) {
            uint64_t at = one * rem_r + b;
            rem |= static_cast<uint64_t>((rems[at >> 3] >> (at & 7)) & 1) << b;
        }
        uint64_t end = ((i - one) << rem_r) + rem;
        // Stored lengths are below 32 bits; the query shifts 1 by a length.
        if (end < previous_end || end - previous_end >= 32 || end > total_length) return false;
        previous_end = end;
        ++one;
    }
    return true;
}

// CHD_PH: algo, hash type (Jenkins), seed, n bins, bucket count, compressed sequence of
// bucket displacements. The search takes a hash modulo the bucket count, modulo n and
// modulo n - 1.
bool chd_ph_trusted(const unsigned char* p, uint64_t size) {
    Span s{p, size};
    uint32_t algo = 0, hash = 0, seed = 0, bins = 0, buckets = 0;
    if (!s.take_u32(&algo) || algo != CMPH_CHD_PH) return false;
    if (!s.take_u32(&hash) || hash != kJenkinsHash || !s.take_u32(&seed)) return false;
    if (!s.take_u32(&bins) || !s.take_u32(&buckets) || bins < 2 || buckets == 0) return false;
    return sequence_trusted(s, buckets);
}

// Compressed rank (CHD's map from bins to keys): max value, n, rem_r, select size,
// select over max >> rem_r ones and n zeros, n rem_r-bit remainders. A query walks from
// a one forward until the next one or a remainder large enough; past the last one it
// stops only at a remainder, so the vector ends in a zero (the largest value's) and that
// zero carries the largest remainder.
bool rank_trusted(Span s, uint64_t packed_bytes) {
    if (packed_bytes > s.left) return false;
    s.left = packed_bytes;
    uint32_t max_value = 0, n = 0, rem_r = 0, select_bytes = 0;
    if (!s.take_u32(&max_value) || !s.take_u32(&n) || !s.take_u32(&rem_r) || !s.take_u32(&select_bytes))
        return false;
    if (n == 0 || rem_r == 0 || rem_r >= 32 || select_bytes % kWord != 0) return false;
    Select sel;
    if (!select_trusted(s, select_bytes, &sel)) return false;
    if (sel.ones != (max_value >> rem_r) || sel.zeros != n) return false;
    s.skip(select_bytes);
    uint64_t rem_bits = static_cast<uint64_t>(n) * rem_r;
    if (rem_bits > UINT32_MAX || ceil_div(rem_bits, 32) * kWord > s.left) return false;
    if (sel.bit(sel.bit_count - 1)) return false;
    uint64_t last = static_cast<uint64_t>(n - 1) * rem_r;
    uint32_t rem = 0;
    for (uint32_t b = 0; b < rem_r; ++b) {
        uint64_t at = last + b;
        rem |= static_cast<uint32_t>((s.p[at >> 3] >> (at & 7)) & 1) << b;
    }
    return rem >= (max_value & ((1U << rem_r) - 1U));
}

// CHD: algo, rank size, rank, CHD_PH size, a whole packed CHD_PH function.
bool chd_trusted(const unsigned char* p, uint64_t size) {
    Span s{p, size};
    uint32_t algo = 0, rank_bytes = 0, phf_bytes = 0;
    if (!s.take_u32(&algo) || !s.take_u32(&rank_bytes)) return false;
    if (!rank_trusted(s, rank_bytes) || !s.skip(rank_bytes)) return false;
    if (!s.take_u32(&phf_bytes) || phf_bytes > s.left) return false;
    return chd_ph_trusted(s.p, phf_bytes);
}

}  // namespace

int hdb_packed_function_trusted(const unsigned char* p, uint64_t size) {
    if (size < kWord) return 0;
    switch (load_le_u32(p)) {
        case CMPH_BDZ:
            return bdz_trusted(p, size);
        case CMPH_BDZ_PH:
            return bdz_ph_trusted(p, size);
        case CMPH_CHD:
            return chd_trusted(p, size);
        case CMPH_CHD_PH:
            return chd_ph_trusted(p, size);
        default:
            return 0;
    }
}
