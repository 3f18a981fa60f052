// Hash database: write and read back, refusal of damaged files, replacement through a
// temporary file, the result records, and the execution-flow hash.
#ifndef XXH_INLINE_ALL  // the build may give it already
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "module/hashdb/cmph_search.h"
#include "module/hashdb/flow_hash.h"
#include "module/hashdb/hdb.h"
#include "module/hdb_results.h"
#include "tests/support/temp_dir.h"

namespace {

// Reads through the raw stream buffer, so whitespace and zero bytes come back unchanged. A file
// that can't be opened gives an empty string rather than an error, which is why callers check the
// size or compare contents.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The stream is flushed and closed when the function returns, so a
// following hdb_open sees all the bytes.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies the bytes instead of casting the pointer, so any offset works whatever its alignment. The
// value is read in the host's byte order, and the caller must keep off + 8 within the string.
uint64_t le64_at(const std::string& b, size_t off) {
    uint64_t v;
    memcpy(&v, b.data() + off, 8);
    return v;
}

// Overwrites eight bytes in place and never grows the string, so off + 8 must already lie inside
// it.
void set_le64(std::string* b, size_t off, uint64_t v) {
    memcpy(b->data() + off, &v, 8);
}

// Takes the file image by value, so the caller's copy stays intact. Offset 40 is the header field
// with the byte length of the packed function; nothing else in the image changes.
std::string with_packed_size(std::string b, uint64_t packed) {
    set_le64(&b, 40, packed);
    return b;
}

// Names come back in the order readdir gives them, which is unspecified. Comparing the result
// directly with a list is sound for a single entry; for more, sort first.
std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    closedir(d);
    return out;
}

// Gives n records with distinct, nonzero hashes. The fixed seed makes each run produce the same
// set, so a failure can be repeated.
std::vector<hdb_record_t> random_records(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::set<uint64_t> seen;
    std::vector<hdb_record_t> out;
    while (out.size() < n) {
        uint64_t h = rng();
        // A zero or repeated hash is skipped without counting towards n, so the loop still ends
        // with exactly n records.
        if (h == 0 || !seen.insert(h).second) continue;
        // The second field is 0 or 1, the third 1 to 12, and the flags hold one bit out of 0 to
        // 19. Tests rely on these ranges to build keys that can't be in the set.
        out.push_back(hdb_record_t{h, static_cast<uint16_t>(rng() % 2), static_cast<uint16_t>(1 + rng() % 12),
                                   static_cast<uint32_t>(1u << (rng() % 20))});
    }
    return out;
}

// Builds the null-terminated pointer list hdb_write takes. The pointers lead into the vector's own
// storage, so the vector must outlive the list and must not be resized while it is in use.
std::vector<hdb_record_t*> pointers(std::vector<hdb_record_t>& records) {
    std::vector<hdb_record_t*> p;
    for (auto& r : records) p.push_back(&r);
    p.push_back(nullptr);
    return p;
}

class HashDb : public ::testing::Test {
  protected:
    test_support::TempDir temp_;
    // Initialised from temp_, so it has to stay declared after it: members are set up in
    // declaration order.
    std::string dir = temp_.path();
    std::string path(const char* name) const { return temp_.path(name); }

    // A small valid database written with BDZ.
    std::string good_file(std::vector<hdb_record_t>* records_out = nullptr) {
        std::vector<hdb_record_t> records = random_records(50, 7);
        auto p = pointers(records);
        std::string file = path("good.hdb");
        // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function
        // that returns a value.
        EXPECT_GT(hdb_write(CMPH_BDZ, p.data(), records.size(), file.c_str(), nullptr, nullptr), 0u);
        if (records_out != nullptr) *records_out = records;
        return file;
    }
};

// HashDb already derives from testing::Test, so only the parameter interface is added here;
// TestWithParam would bring in a second Test base.
class HashDbRoundTrip : public HashDb, public ::testing::WithParamInterface<CMPH_ALGO> {};

TEST_P(HashDbRoundTrip, EveryKeyFoundOtherVerOrDeepAndForeignKeysNot) {
    std::vector<hdb_record_t> records = random_records(2000, 1);
    auto p = pointers(records);
    std::string file = path("round.hdb");
    size_t packed = 0, slots = 0;
    size_t size = hdb_write(GetParam(), p.data(), records.size(), file.c_str(), &packed, &slots);
    ASSERT_GT(size, 0u);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), size);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The file is a 64-byte header, the packed function padded to a multiple of 64, then 16 bytes
    // per slot. With packed = 100, (100 + 63) / 64 * 64 = 128, so the table starts at 192.
    EXPECT_EQ(size, 64 + (packed + 63) / 64 * 64 + 16 * slots);
    // Not an equality: some of these algorithms spread the keys over a range larger than their
    // number, which leaves empty slots.
    EXPECT_GE(slots, records.size());

    hdb_t* db = hdb_open(file.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(hdb_key_count(db), records.size());
    for (const hdb_record_t& r : records) {
        const hdb_record_t* found = hdb_lookup(db, &r);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->flags, r.flags);
        // The same hash with the other ver must miss. A perfect hash function gives some index for
        // keys outside its set too, so the lookup has to compare the stored key, not just trust
        // the slot.
        hdb_record_t other_ver = r;
        other_ver.ver ^= 1;
        other_ver.flags = 0;
        EXPECT_EQ(hdb_lookup(db, &other_ver), nullptr);
        hdb_record_t other_deep = r;
        // Generated deep values stop at 12, so adding 100 gives 101 to 112, which no record in the
        // set has.
        other_deep.deep = static_cast<uint16_t>(r.deep + 100);
        EXPECT_EQ(hdb_lookup(db, &other_deep), nullptr);
    }
    // Twenty thousand keys from another seed exercise the key comparison across the slots. With
    // 64-bit hashes an accidental match between the two sets is practically impossible, and the
    // fixed seeds keep the outcome the same on each run.
    for (const hdb_record_t& foreign : random_records(20000, 99))
        EXPECT_EQ(hdb_lookup(db, &foreign), nullptr);
    hdb_close(db);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, HashDbRoundTrip,
                         ::testing::Values(CMPH_BDZ, CMPH_BDZ_PH, CMPH_CHD, CMPH_CHD_PH));

// libcmph is loaded at the first lookup; a process without it finds no record (as with
// no database) instead of failing. The loader's answer is per process: each case runs
// in a child of its own.
TEST_F(HashDb, WithoutLibcmphALookupFindsNothing) {
    // The file is written in the parent, before any child starts, so each child only has to open
    // and search it.
    std::vector<hdb_record_t> records;
    std::string file = good_file(&records);
    // The first name can't be loaded at all; the second is zlib, which may load but has no CMPH
    // search function. Both must count as a failed load.
    for (const char* library : {"libvexa-no-such-cmph.so.0", "libz.so.1"}) {
        // The child's exit status tells which step went wrong: 1 for the loader, 2 for hdb_open, 3
        // for a lookup that found something. Opening is expected to succeed even without the
        // library.
        EXPECT_EXIT(
            {
                if (hdb_cmph_load(library) != -1 || hdb_cmph_search() != nullptr) exit(1);
                hdb_t* db = hdb_open(file.c_str());
                if (db == nullptr) exit(2);
                if (hdb_lookup(db, &records[0]) != nullptr) exit(3);
                hdb_close(db);
                exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << library;
    }
    // The same file and key with the system's libcmph: the miss above was the library's.
    EXPECT_EXIT(
        {
            hdb_t* db = hdb_open(file.c_str());
            exit(db != nullptr && hdb_lookup(db, &records[0]) != nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HashDb, HeaderFieldsAndOneRecordLayout) {
    hdb_record_t r{0x1122334455667788ull, 1, 12, 0x40001};
    hdb_record_t* p[] = {&r, nullptr};
    std::string file = path("one.hdb");
    size_t packed = 0, slots = 0;
    // Taken before the write, so the timestamp at offset 16 can be checked as a lower bound
    // without knowing the exact second.
    time_t before = time(nullptr);
    size_t size = hdb_write(CMPH_BDZ, p, 1, file.c_str(), &packed, &slots);
    ASSERT_GT(size, 0u);
    std::string b = read_bytes(file);
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(b.substr(0, 8), "RUDAVEDA");
    EXPECT_EQ(le64_at(b, 8), 1u);
    EXPECT_GE(le64_at(b, 16), static_cast<uint64_t>(before));
    size_t rounded = (packed + 63) / 64 * 64;
    // The table offset counts from the start of the file, so it includes the 64 header bytes as
    // well as the padded function.
    EXPECT_EQ(le64_at(b, 24), 64 + rounded);
    EXPECT_EQ(le64_at(b, 32), 1u);
    EXPECT_EQ(slots, 1u);
    EXPECT_EQ(le64_at(b, 40), packed);
    EXPECT_EQ(le64_at(b, 48), 1u);
    EXPECT_EQ(le64_at(b, 56), 0u);
    EXPECT_EQ(size, 64 + rounded + 16);
    // The gap between the packed function and the table must be zero-filled, so that no stray
    // memory ends up in the file.
    for (size_t i = 64 + packed; i < 64 + rounded; ++i) EXPECT_EQ(b[i], 0) << "padding byte " << i;
    // The record is stored byte for byte as it lies in memory; changing the layout of hdb_record_t
    // therefore changes the file format.
    EXPECT_EQ(memcmp(b.data() + 64 + rounded, &r, 16), 0);
}

TEST_F(HashDb, IndexAtOrBeyondSlotCountIsAMiss) {
    // Some one-key functions send other keys one past the table; find such a pair.
    std::string file = path("tiny.hdb");
    hdb_record_t r{}, foreign{};
    std::string b;
    bool found = false;
    // Each h gives a different one-key function. Up to 64 are tried, each with the same 1000
    // foreign keys, until one of them yields an index outside the table.
    for (uint64_t h = 0xabcdef; h < 0xabcdef + 64 && !found; ++h) {
        r = hdb_record_t{h, 0, 12, 1};
        hdb_record_t* p[] = {&r, nullptr};
        size_t slots = 0;
        ASSERT_GT(hdb_write(CMPH_BDZ, p, 1, file.c_str(), nullptr, &slots), 0u);
        ASSERT_EQ(slots, 1u);
        b = read_bytes(file);
        std::mt19937_64 rng(3);
        for (int i = 0; i < 1000 && !found; ++i) {
            foreign = hdb_record_t{rng() | 1, 0, 12, 0};
            // Calls the CMPH search directly on the function at offset 64, bypassing the lookup's
            // own checks. The key is the first 12 bytes of the record, so the flags take no part.
            // With one slot, index 1 already lies outside.
            found = cmph_search_packed(b.data() + 64, reinterpret_cast<const char*>(&foreign), 12) >= slots;
        }
    }
    ASSERT_TRUE(found);
    // Put that key's record right behind the table: only the slot-count check keeps
    // the lookup from reading it.
    foreign.flags = 1;
    // The table ends the file, so these 16 bytes sit exactly where slot 1 would be. The header
    // still says one slot, and hdb_open must accept the extra bytes at the end.
    b.append(reinterpret_cast<const char*>(&foreign), 16);
    write_bytes(file, b);
    hdb_t* db = hdb_open(file.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(hdb_lookup(db, &foreign), nullptr);
    // The real key still hits, which shows that the miss above isn't caused by a file that has
    // become unusable.
    EXPECT_NE(hdb_lookup(db, &r), nullptr);
    hdb_close(db);
}

TEST_F(HashDb, RepeatedKeysAndADifferentCountStillBuild) {
    hdb_record_t a{0x10, 0, 12, 1}, a_again{0x10, 0, 12, 4}, b{0x20, 0, 12, 2};
    // Three records but a count of 10 in the call below: the list has to be read up to the null
    // pointer, as following the count would run past the array.
    hdb_record_t* p[] = {&a, &a_again, &b, nullptr};
    std::string file = path("dups.hdb");
    // The caller's count goes into the header unchanged; CMPH sees the two distinct keys.
    ASSERT_GT(hdb_write(CMPH_BDZ, p, 10, file.c_str(), nullptr, nullptr), 0u);
    hdb_t* db = hdb_open(file.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(hdb_key_count(db), 10u);
    const hdb_record_t* found = hdb_lookup(db, &a);
    ASSERT_NE(found, nullptr);
    // a and a_again share one key, so they become one record that keeps both flags: 1 and 4 give
    // 5.
    EXPECT_EQ(found->flags, 5u);
    ASSERT_NE(hdb_lookup(db, &b), nullptr);
    hdb_close(db);
}

TEST_F(HashDb, EmptySetGivesOneEmptySlotWithBdzAndNothingWithChd) {
    hdb_record_t* p[] = {nullptr};
    size_t slots = 0;
    std::string file = path("empty.hdb");
    size_t size = hdb_write(CMPH_BDZ, p, 0, file.c_str(), nullptr, &slots);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(slots, 1u);
    hdb_t* db = hdb_open(file.c_str());
    ASSERT_NE(db, nullptr);
    // A valid-looking key still maps to the single slot or beyond it; since that slot is empty,
    // the result must be a miss.
    hdb_record_t k{1, 0, 12, 0};
    EXPECT_EQ(hdb_lookup(db, &k), nullptr);
    hdb_close(db);
    EXPECT_EQ(hdb_write(CMPH_CHD, p, 0, path("chd.hdb").c_str(), nullptr, nullptr), 0u);
    // A failed write must not leave an empty or partial file under the target name.
    EXPECT_EQ(access(path("chd.hdb").c_str(), F_OK), -1);
}

TEST_F(HashDb, FailedWriteLeavesTheOldDatabaseWholeAndNoTemporaryBehind) {
    std::vector<hdb_record_t> records;
    std::string file = good_file(&records);
    std::string before = read_bytes(file);
    hdb_record_t* none[] = {nullptr};
    // CHD can't build a function for an empty set, which makes this a simple way to have hdb_write
    // fail while a good database already exists at the path.
    EXPECT_EQ(hdb_write(CMPH_CHD, none, 0, file.c_str(), nullptr, nullptr), 0u);
    EXPECT_EQ(read_bytes(file), before);
    // The complete listing is compared, so a temporary file left beside the database would show up
    // here.
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"good.hdb"});
    // BDZ accepts an empty set, so these two failures come from the path alone: a missing
    // directory and a null name.
    EXPECT_EQ(hdb_write(CMPH_BDZ, none, 0, (dir + "/no/such/dir/x.hdb").c_str(), nullptr, nullptr), 0u);
    EXPECT_EQ(hdb_write(CMPH_BDZ, none, 0, nullptr, nullptr, nullptr), 0u);
}

TEST_F(HashDb, ReplacementKeepsAnOpenMappingValid) {
    std::vector<hdb_record_t> records;
    std::string file = good_file(&records);
    hdb_t* old_db = hdb_open(file.c_str());
    ASSERT_NE(old_db, nullptr);
    // Many more records than the 50 in the first file, so writing over it in place would change
    // the contents under the open mapping.
    std::vector<hdb_record_t> fresh = random_records(3000, 42);
    auto p = pointers(fresh);
    ASSERT_GT(hdb_write(CMPH_BDZ, p.data(), fresh.size(), file.c_str(), nullptr, nullptr), 0u);
    // The process that mapped the old file still reads the old, whole table.
    for (const hdb_record_t& r : records) EXPECT_NE(hdb_lookup(old_db, &r), nullptr);
    hdb_close(old_db);
    // Opening the same path again gives the new table, while old_db kept the old one until it was
    // closed.
    hdb_t* new_db = hdb_open(file.c_str());
    ASSERT_NE(new_db, nullptr);
    EXPECT_NE(hdb_lookup(new_db, &fresh[0]), nullptr);
    hdb_close(new_db);
}

TEST_F(HashDb, DamagedFilesAreRefusedByOpen) {
    std::string good = read_bytes(good_file());
    // The table offset of the intact file, used below to place values just inside or just outside
    // their limits.
    uint64_t table = le64_at(good, 24);
    struct Case {
        const char* name;
        std::string bytes;
    };
    auto with = [&](size_t off, uint64_t v) {
        std::string b = good;
        set_le64(&b, off, v);
        return b;
    };
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    std::string header_only = good.substr(0, 64);
    // Moves the table to offset 128 in a file of 64 bytes, so the header is complete but
    // everything it points to is missing.
    set_le64(&header_only, 24, 128);
    std::string unknown_algo = good;
    uint32_t algo = 1234;
    // The packed function starts at offset 64 with its algorithm number, so this leaves the header
    // valid and damages only the function.
    memcpy(unknown_algo.data() + 64, &algo, 4);
    // Two cases aim at arithmetic that wraps. A slot count of UINT64_MAX / 16 + 2 is 2^60 + 1, and
    // times 16 it wraps to 16, the size of one slot. A table offset of UINT64_MAX - 15 becomes 0
    // once 16 is added. Size checks must therefore not multiply or add unchecked header values.
    const Case cases[] = {
        {"empty", ""},
        {"shorter than the header", good.substr(0, 63)},
        {"one byte of the table missing", good.substr(0, good.size() - 1)},
        {"header only, table beyond the end", header_only},
        {"wrong magic", bad_magic},
        {"version 2", with(8, 2)},
        {"packed size 0", with(40, 0)},
        {"packed function beyond the table offset", with(40, table - 64 + 1)},
        {"table offset beyond the file", with(24, good.size() + 64)},
        {"table offset below the header", with(24, 0)},
        {"table offset not aligned", with(24, table + 8)},
        {"slot count 0", with(32, 0)},
        {"slot count one too many", with(32, le64_at(good, 32) + 1)},
        {"slot count that wraps the size", with(32, (UINT64_MAX / 16) + 2)},
        {"huge table offset", with(24, UINT64_MAX - 15)},
        {"unknown CMPH algorithm", unknown_algo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path("bad.hdb");
        write_bytes(file, c.bytes);
        hdb_t* db = hdb_open(file.c_str());
        EXPECT_EQ(db, nullptr);
        hdb_close(db);
    }
    EXPECT_EQ(hdb_open(path("missing.hdb").c_str()), nullptr);
    EXPECT_EQ(hdb_open(dir.c_str()), nullptr);
    EXPECT_EQ(hdb_open(nullptr), nullptr);
    // Closing a null handle is allowed, which the loop above depends on after each refused open.
    hdb_close(nullptr);
    hdb_record_t k{1, 0, 12, 0};
    EXPECT_EQ(hdb_lookup(nullptr, &k), nullptr);
}

// The 32-bit counterpart of set_le64, for the fields inside the packed function; off + 4 must lie
// within the string.
void set_le32(std::string* b, size_t off, uint32_t v) {
    memcpy(b->data() + off, &v, 4);
}

uint32_t le32_at(const std::string& b, size_t off) {
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

// Damage inside CMPH's packed function used to crash every lookup (an abort on an
// unknown hash type, reads far outside the mapping, a division by zero). CHD and CHD_PH
// used to be refused outright, so hdbtool check could not read what hdbtool benchmark
// wrote; their compressed sequences are now checked in full, and each of their cases
// damages one field the search reads an index, a shift or a divisor from.
TEST_F(HashDb, DamagedPackedFunctionsAreRefusedByOpen) {
    std::vector<hdb_record_t> records = random_records(1000, 11);
    auto p = pointers(records);
    std::string bdz_file = path("f.bdz"), ph_file = path("f.bdzph");
    ASSERT_GT(hdb_write(CMPH_BDZ, p.data(), records.size(), bdz_file.c_str(), nullptr, nullptr), 0u);
    ASSERT_GT(hdb_write(CMPH_BDZ_PH, p.data(), records.size(), ph_file.c_str(), nullptr, nullptr), 0u);
    const std::string bdz = read_bytes(bdz_file), ph = read_bytes(ph_file);
    const size_t f = 64;  // packed function: algo, hash type, seed, r, ...
    // The BDZ rank table has 4-byte entries and starts at f + 20, with the one-byte b right after
    // it. With 10 entries, b_at is 64 + 20 + 40 = 124.
    const uint32_t rank_entries = le32_at(bdz, f + 16);
    const size_t b_at = f + 20 + 4 * rank_entries;
    std::string chd_file = path("f.chd"), chd_ph_file = path("f.chdph");
    ASSERT_GT(hdb_write(CMPH_CHD, p.data(), records.size(), chd_file.c_str(), nullptr, nullptr), 0u);
    ASSERT_GT(hdb_write(CMPH_CHD_PH, p.data(), records.size(), chd_ph_file.c_str(), nullptr, nullptr), 0u);
    const std::string chd = read_bytes(chd_file), chd_ph = read_bytes(chd_ph_file);
    // CHD_PH: algo, hash type, seed, n, buckets, then the sequence: n, rem_r,
    // total_length, select size, select (ones, zeros, bits, table), remainders, values.
    const size_t seq = f + 20;
    const uint32_t sel_size = le32_at(chd_ph, seq + 12);
    const size_t sel = seq + 16;
    // CHD: algo, rank size, rank (max, n, rem_r, select size, select, remainders),
    // CHD_PH size, CHD_PH function.
    const uint32_t rank_size = le32_at(chd, f + 4);
    const size_t rank = f + 8;
    // Skips the rank sequence and the 4-byte size after it. With rank_size = 200, rank is 72, the
    // size field is at 272 and inner at 276. From inner on, the CHD_PH offsets apply again, so its
    // n is at inner + 12.
    const size_t inner = rank + rank_size + 4;
    // These helpers take the image by value, so each case starts from an undamaged file and
    // differs from it in one place.
    auto edit32 = [](std::string b, size_t off, uint32_t v) {
        set_le32(&b, off, v);
        return b;
    };
    auto edit8 = [](std::string b, size_t off, unsigned char v) {
        b[off] = static_cast<char>(v);
        return b;
    };
    auto flip_bit = [](std::string b, size_t off, int bit) {
        b[off] = static_cast<char>(b[off] ^ (1 << bit));
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The r of 0x60000000 gives 3r = 0x120000000, which is 0x20000000 in 32 bits and could pass a
    // size check done in that width. The select table closes its structure with ones / 128 + 1
    // entries of 4 bytes: 1000 ones give 8 entries, so its first entry lies 32 bytes before the
    // end.
    const Case cases[] = {
        {"BDZ hash type not Jenkins", edit32(bdz, f + 4, 5)},
        {"BDZ r 0", edit32(bdz, f + 12, 0)},
        {"BDZ r larger than its values", edit32(bdz, f + 12, le32_at(bdz, f + 12) * 2)},
        {"BDZ r whose 3r wraps", edit32(bdz, f + 12, 0x60000000)},
        {"BDZ rank table beyond the function", edit32(bdz, f + 16, 0x40000000)},
        {"BDZ rank table too short for b", edit32(bdz, f + 16, 1)},
        {"BDZ b 32", edit8(bdz, b_at, 32)},
        {"BDZ b too small for the rank table", edit8(bdz, b_at, 1)},
        {"BDZ packed size cut", with_packed_size(bdz, le64_at(bdz, 40) - 1)},
        {"BDZ_PH hash type not Jenkins", edit32(ph, f + 4, 1)},
        {"BDZ_PH r 0", edit32(ph, f + 12, 0)},
        {"BDZ_PH r larger than its values", edit32(ph, f + 12, le32_at(ph, f + 12) * 2)},
        {"BDZ_PH packed size cut", with_packed_size(ph, le64_at(ph, 40) - 1)},
        {"CHD_PH hash type not Jenkins", edit32(chd_ph, f + 4, 1)},
        {"CHD_PH n 1 (divides by n - 1)", edit32(chd_ph, f + 12, 1)},
        {"CHD_PH no buckets", edit32(chd_ph, f + 16, 0)},
        {"CHD_PH more buckets than displacements", edit32(chd_ph, f + 16, le32_at(chd_ph, f + 16) + 1)},
        {"CHD_PH sequence rem_r 0", edit32(chd_ph, seq + 4, 0)},
        {"CHD_PH sequence rem_r 32", edit32(chd_ph, seq + 4, 32)},
        {"CHD_PH stored bits shorter than the lengths",
         edit32(chd_ph, seq + 8, le32_at(chd_ph, seq + 8) - 1)},
        {"CHD_PH select size off by a word", edit32(chd_ph, seq + 12, sel_size + 4)},
        {"CHD_PH select size beyond the function", edit32(chd_ph, seq + 12, 0x7ffffffc)},
        {"CHD_PH select with one one fewer", edit32(chd_ph, sel, le32_at(chd_ph, sel) - 1)},
        {"CHD_PH select bit flipped", flip_bit(chd_ph, sel + 8, 0)},
        {"CHD_PH select table entry moved",
         edit32(chd_ph, sel + sel_size - 4 * (le32_at(chd_ph, sel) / 128 + 1),
                le32_at(chd_ph, sel + sel_size - 4 * (le32_at(chd_ph, sel) / 128 + 1)) + 1)},
        {"CHD_PH packed size cut", with_packed_size(chd_ph, le64_at(chd_ph, 40) - 1)},
        {"CHD rank size beyond the function", edit32(chd, f + 4, 0x7ffffff0)},
        {"CHD rank rem_r 0", edit32(chd, rank + 8, 0)},
        {"CHD rank with one value fewer", edit32(chd, rank + 4, le32_at(chd, rank + 4) - 1)},
        {"CHD rank max value off its ones", edit32(chd, rank, le32_at(chd, rank) << 1)},
        {"CHD inner function not CHD_PH", edit32(chd, inner, CMPH_BDZ)},
        {"CHD inner size beyond the function", edit32(chd, inner - 4, 0x7ffffff0)},
        {"CHD inner n 1", edit32(chd, inner + 12, 1)},
        {"CHD packed size cut", with_packed_size(chd, le64_at(chd, 40) - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path("damaged.hdb");
        write_bytes(file, c.bytes);
        EXPECT_EQ(hdb_open(file.c_str()), nullptr);
    }
    // The control for the cases above: the four unedited files must open and find each record, or
    // a check that refuses everything would pass unnoticed.
    for (const std::string* good : {&bdz, &ph, &chd, &chd_ph}) {
        write_bytes(path("undamaged.hdb"), *good);
        hdb_t* db = hdb_open(path("undamaged.hdb").c_str());
        ASSERT_NE(db, nullptr);
        for (const hdb_record_t& r : records) EXPECT_NE(hdb_lookup(db, &r), nullptr);
        hdb_close(db);
    }
}

TEST(HashDbResults, RecordsForHitsAndMisses) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can't capture anything; each gets
        // its input from constants.
        void (*fill)(RecognizerResult*);
        uint32_t recognizer, rule;
        int flag;
        const char *rname, *description;
    };
    // The last argument of hdb_result_hash selects recognizer 4 with flag 1 when it is 0, and
    // recognizer 5 with flag 0 when it is 1. Bit 16 gives rule 78016, while bits 1 and 17 together
    // give 78001, so the lower bit decides. Bit 0 has its own rule, 77776, and the black hash
    // text.
    const Case cases[] = {
        {"miss", [](RecognizerResult* r) { hdb_result_open_write(r); }, 5, 0, 0, "Internal recognizer",
         "Report open_write or exec function"},
        {"black", [](RecognizerResult* r) { hdb_result_hash(r, hdb_hit_code(1), 0); }, 4, 77776, 1,
         "Common recognizer", "Report black hash triggering"},
        {"grey internal", [](RecognizerResult* r) { hdb_result_hash(r, hdb_hit_code(1u << 16), 1); }, 5,
         78016, 0, "Internal recognizer", "Report grey hash triggering"},
        {"bits 1 and 17",
         [](RecognizerResult* r) { hdb_result_hash(r, hdb_hit_code((1u << 1) | (1u << 17)), 0); }, 4, 78001,
         1, "Common recognizer", "Report grey hash triggering"},
        {"ef1", [](RecognizerResult* r) { hdb_result_ef1(r, 0); }, 4, 66667, 1, "Common recognizer",
         "Report ef1 hash triggering"},
        {"ef1 internal", [](RecognizerResult* r) { hdb_result_ef1(r, 1); }, 5, 66667, 0,
         "Internal recognizer", "Report ef1 hash triggering"},
        {"black url", [](RecognizerResult* r) { hdb_result_black_url(r); }, 5, 77779, 0,
         "Internal recognizer", "Report black URL hash triggering"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecognizerResult r{};
        // Set beforehand to a value the fill functions must leave alone; the check after the call
        // catches one that clears the whole struct.
        r.cap = 2;
        c.fill(&r);
        EXPECT_EQ(r.found, 1);
        EXPECT_EQ(r.recognizer_id, c.recognizer);
        EXPECT_EQ(r.sub_id, c.rule);
        EXPECT_EQ(r.flag, c.flag);
        EXPECT_EQ(r.cap, 2);
        EXPECT_STREQ(r.recognizer_name, c.rname);
        EXPECT_STREQ(r.description, c.description);
    }
    EXPECT_EQ(hdb_hit_code(0), 0u);
    // For bit 18 the code is 3840 + 18 = 3858, whereas no bits at all give 0.
    EXPECT_EQ(hdb_hit_code(1u << 18), 3840u + 18);
}

// Reference: one-shot XXH64 over the concatenation, with the squeeze done by hand.
uint64_t reference_flow_hash(const std::string& script, const std::string& squeezed, const std::string& dir) {
    // The three parts are joined without separators, so the hash depends on the joined bytes and
    // not on where one part ends.
    std::string all = script + squeezed + dir;
    return XXH64(all.data(), all.size(), 0);
}

TEST(FlowHash, MatchesAnIndependentXxh64) {
    EXPECT_EQ(XXH64("", 0, 0), 0xEF46DB3751D8E999ull) << "library sanity";
    struct Case {
        const char *script, *trace, *path;
        std::string squeezed, dir;
    };
    // The path counts only up to its last slash: "/x" leaves nothing, "/only/dir/" loses just the
    // final slash, and "x.php", having no slash, is used whole.
    const Case cases[] = {
        {"/www/a.php", "b|a|c|", "/var/www/up/x.php", "b|c|", "/var/www/up"},
        {"/www/a.php", "", "x.php", "", "x.php"},
        {"", "B|c|a|a|d|", "/x", "B|c|d|", ""},
        {"/s", "b|c|", "/only/dir/", "b|c|", "/only/dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(flow_hash(c.script, c.trace, c.path), reference_flow_hash(c.script, c.squeezed, c.dir));
    }
    // Without a path the result is 0, not the hash of the script and trace alone.
    EXPECT_EQ(flow_hash("/www/a.php", "b|", nullptr), 0u);
    // The only slash comes first, so the directory part is empty. The result must equal the hash
    // of the script alone, despite a path of 5001 characters.
    std::string long_path = "/" + std::string(5000, 'p');
    EXPECT_EQ(flow_hash("s", "", long_path.c_str()), reference_flow_hash("s", "", ""));
}

TEST(FlowHash, TraceSqueeze) {
    struct Case {
        std::string in, out;
    };
    std::string twenty_a;
    // Twenty entries that are all dropped, followed by a "b|" in place 21. The expected empty
    // result shows that the limit of 20 counts entries read, not entries kept.
    for (int i = 0; i < 20; ++i) twenty_a += "a|";
    std::string many;
    for (int i = 0; i < 30; ++i) many += "b|";
    // In "Z|1|#|c|" the digit and the sign vanish but their bars stay, giving "Z|||c|". A bar at
    // the very start is dropped, so "|b|" becomes "b|".
    const Case cases[] = {
        {"b|a|c|", "b|c|"},
        {twenty_a + "b|", ""},
        {many, std::string("b|b|b|b|b|b|b|b|b|b|b|b|b|b|b|b|b|b|b|b|")},
        {"Z|1|#|c|", "Z|||c|"},
        {"|b|", "b|"},
    };
    for (const Case& c : cases) {
        char out[1024];
        size_t n = trace_squeeze(c.in.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
        EXPECT_EQ(strlen(out), n);
    }
    char small[4];
    // Four bytes hold three characters and the terminator. The return value is the length written,
    // not the six characters the full result needs, and the cut may fall inside an entry.
    EXPECT_EQ(trace_squeeze("b|c|d|", small, sizeof small), 3u);
    EXPECT_STREQ(small, "b|c");
}

TEST(FlowHash, HexDigits) {
    char buf[32];
    // The value begins with zero digits to check that the output is padded to 16 places, in lower
    // case.
    hash_hex16(0x00ab00cd12345678ull, buf, sizeof buf);
    EXPECT_STREQ(buf, "00ab00cd12345678");
    // Seventeen bytes is the smallest size that fits: 16 digits and the terminator.
    hash_hex16(0, buf, 17);
    EXPECT_STREQ(buf, "0000000000000000");
    memset(buf, 'x', sizeof buf);
    // One byte too few, so nothing may be written; the fill with 'x' makes a changed first byte
    // visible.
    hash_hex16(1, buf, 16);
    EXPECT_EQ(buf[0], 'x');
}

}  // namespace
