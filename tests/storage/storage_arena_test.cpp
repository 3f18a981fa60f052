/*
 * Exercises an allocator that keeps its header, block chain and search cursor inside one
 * caller-supplied buffer. Tests build a Region, run brp_ calls on it and judge the result by
 * header fields at fixed offsets, by a picture with one letter per block (U used, F free) and by
 * the text printed. The region header takes 56 bytes and each block header 11, so the first
 * payload starts at offset 67, and most expected numbers follow from that. The cursor carries over
 * from call to call, so the order of allocations and frees in a test decides which block comes
 * next. Two parameterised suites cover regions that are refused and pointers that are refused.
 */
#include "shared-storage/storage_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "formats/storage_layout.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// An aligned, initialised region of `size` bytes.
struct Region {
    // The buffer is rounded up to whole 64-bit words for alignment, but brp_init gets the size
    // asked for: Region(100) owns 104 bytes and manages 100. The check is an EXPECT because
    // gtest's ASSERT macros cannot be used in a constructor.
    explicit Region(size_t size) : buffer((size + 7) / 8, 0) { EXPECT_EQ(brp_init(data(), size), 0); }
    void* data() { return buffer.data(); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(buffer.data()); }
    uint64_t field(size_t offset) { return load_le_u64(bytes() + offset); }
    // `length` counts the terminator too. The '?' filling makes places that were not written
    // visible, and returning through c_str() cuts the text at the terminator the call wrote.
    std::string picture(size_t length = 64) {
        std::string text(length, '?');
        brp_return_allocation_picture(data(), text.data(), length);
        return text.c_str();
    }
    // The region stores absolute addresses into this storage, such as the cursor, so it must not
    // be resized after brp_init. Copies of it serve only as snapshots to compare with.
    std::vector<uint64_t> buffer;
};

// `p` must be the start of a payload; its block header lies in the 11 bytes just before it.
uint64_t payload_size(void* p) {
    return brp_block_payload_size(
        reinterpret_cast<StorageBlock*>(static_cast<uint8_t*>(p) - kBlockHeaderSize));
}

// ---- Refused regions: every checked operation on a buffer without the init mark ----

struct RefusedCase {
    // The message without its newline; an empty string means that the call must stay silent.
    const char* line;
    std::function<bool(void*)> call;  // true when the refused value came back
};

class RefusedRegionTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRegionTest, WritesItsLineAndReturnsTheRefusedValue) {
    // 256 zero bytes: a correctly aligned buffer that lacks only the init mark.
    std::vector<uint64_t> zeroed(32, 0);
    CaptureStderr();
    CaptureStdout();
    EXPECT_TRUE(GetParam().call(zeroed.data()));
    // Refusals go to stderr alone, so a program's own output is not disturbed.
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), std::string(GetParam().line) + (*GetParam().line ? "\n" : ""));
}

// A non-null argument for the free calls, so that the missing mark is what stops them and not the
// shortcut for null.
char some_bytes[16];
StorageBlock* out_block;

// Each case pairs a call with its message and its refused value, which differs by call: null for
// pointers, 1 for calls that return a status, 0 for sizes. The calls without a result return true,
// so only their message is checked.
INSTANTIATE_TEST_SUITE_P(
    EveryCheckedOperation, RefusedRegionTest,
    testing::Values(RefusedCase{"malloc was used without init of array",
                                [](void* r) { return brp_malloc(r, 4) == nullptr; }},
                    RefusedCase{"calloc was used without init of array",
                                [](void* r) { return brp_calloc(r, 2, 2) == nullptr; }},
                    RefusedCase{"realloc was used without init of array",
                                [](void* r) { return brp_realloc(r, nullptr, 4) == nullptr; }},
                    RefusedCase{"free was used without init of array",
                                [](void* r) {
                                    brp_free(r, some_bytes);
                                    return true;
                                }},
                    RefusedCase{"free_null was used without init of array",
                                [](void* r) { return brp_free_null(r, some_bytes) == 1; }},
                    RefusedCase{"realloc_null was used without init of array",
                                [](void* r) { return brp_realloc_null(r, nullptr, 4) == nullptr; }},
                    RefusedCase{"brp_make_pointers_table was used without init of array",
                                [](void* r) { return brp_make_pointers_table(r, 1) == 1; }},
                    RefusedCase{"brp_get_pointer_with_number was used without init of array",
                                [](void* r) { return brp_get_pointer_with_number(r, 0) == nullptr; }},
                    RefusedCase{"brp_set_pointer_to_number was used without init of array",
                                [](void* r) { return brp_set_pointer_to_number(r, 0, r) == 1; }},
                    RefusedCase{"", [](void* r) { return brp_get_region_size(r) == 0; }},
                    RefusedCase{
                        "brp_get_next_region_info was used without init of array",
                        [](void* r) { return brp_get_next_region_info(r, nullptr, &out_block) == nullptr; }},
                    RefusedCase{"brp_get_next_elem was used without init of array",
                                [](void* r) { return brp_get_next_elem(r) == nullptr; }},
                    RefusedCase{"brp_get_free was used without init of array",
                                [](void* r) { return brp_get_free(r) == 0; }},
                    RefusedCase{"brp_get_inuse was used without init of array",
                                [](void* r) { return brp_get_inuse(r) == 0; }},
                    RefusedCase{"brp_return_allocation_picture was used without init of array",
                                [](void* r) {
                                    // The text must survive, which shows that a refused call does
                                    // not write even a terminator into the caller's buffer.
                                    char text[8] = "keep";
                                    brp_return_allocation_picture(r, text, sizeof text);
                                    return std::strcmp(text, "keep") == 0;
                                }},
                    RefusedCase{"brp_return_allocation_stdout was used without init of array",
                                [](void* r) {
                                    brp_return_allocation_stdout(r);
                                    return true;
                                }},
                    // A non-zero mode is refused like a missing mark.
                    RefusedCase{"malloc was used without init of array", [](void* r) {
                                    // brp_init comes first so that the mark is valid and the mode
                                    // stored afterwards is the only reason left to refuse.
                                    brp_init(r, 256);
                                    store_le_i32(r, 1);
                                    return brp_malloc(r, 4) == nullptr;
                                }}));

// ---- Initialisation ----

TEST(ArenaInit, SixtySevenBytesIsRefusedSixtyEightHoldsOneByte) {
    // The smallest region is 56 + 11 + 1 = 68 bytes. The buffer itself has 128, so 67 is refused
    // for the size argument alone, and that refusal must leave the buffer fit for the next
    // brp_init.
    std::vector<uint64_t> buffer(16, 0);
    EXPECT_EQ(brp_init(buffer.data(), 67), -1);
    ASSERT_EQ(brp_init(buffer.data(), 68), 0);
    void* p = brp_malloc(buffer.data(), 1);
    EXPECT_EQ(p, reinterpret_cast<uint8_t*>(buffer.data()) + 67);
    EXPECT_EQ(payload_size(p), 1u);
    // Nothing is left to split off, so the cursor stands on the only block, whose header is at 56.
    EXPECT_EQ(brp_get_next_elem(buffer.data()),
              reinterpret_cast<StorageBlock*>(reinterpret_cast<uint8_t*>(buffer.data()) + 56));
    // The one block is in use and no bytes remain, so a second request of the same size has
    // nowhere to go.
    EXPECT_EQ(brp_malloc(buffer.data(), 1), nullptr);
    EXPECT_EQ(brp_get_region_size(buffer.data()), 68u);
}

TEST(ArenaInit, SecondInitLeavesAnInitialisedRegionAlone) {
    Region region(256);
    void* p = brp_malloc(region.data(), 10);
    ASSERT_NE(p, nullptr);
    // The call reports success but ignores the new size: the region keeps its 256 bytes and its
    // block. Callers therefore cannot use brp_init to shrink or clear a region.
    EXPECT_EQ(brp_init(region.data(), 128), 0);
    EXPECT_EQ(brp_get_region_size(region.data()), 256u);
    EXPECT_EQ(region.picture(), "UF");
    EXPECT_EQ(brp_init_with_mode(region.data(), 64, "rw"), -1);
}

TEST(ArenaInit, HeaderFieldsOfAFreshRegion) {
    Region region(100);
    EXPECT_EQ(load_le_i32(region.bytes() + kRegionModeOffset), 0);
    EXPECT_EQ(load_le_i32(region.bytes() + kRegionInitMarkOffset), 12345);
    EXPECT_EQ(region.field(kRegionSizeOffset), 100u);
    // Zero in these fields means "none yet": no cursor, no table, no requests. The first
    // allocation and the table call rely on telling this state apart.
    for (size_t offset : {kRegionCursorOffset, kRegionPointerTableOffset, kRegionRequestedOffset,
                          kRegionAllocCountOffset, kRegionPointerCountOffset}) {
        EXPECT_EQ(region.field(offset), 0u) << offset;
    }
}

// ---- Allocation ----

TEST(ArenaAllocation, FirstAllocationSplitsOffTheRestAsOneFreeBlock) {
    Region region(200);
    void* p = brp_malloc(region.data(), 20);
    EXPECT_EQ(p, region.bytes() + 67);
    EXPECT_EQ(brp_get_inuse(region.data()), 20u);
    // The block ends at 67 + 20 = 87. The 11 bytes after it become the header of the free rest,
    // which leaves 102 bytes of payload.
    EXPECT_EQ(brp_get_free(region.data()), 200u - 67 - 20 - 11);
    // The cursor is an absolute address and points at a block header, here the one of the free
    // rest at offset 87, not at its payload.
    EXPECT_EQ(region.field(kRegionCursorOffset), reinterpret_cast<uintptr_t>(region.bytes() + 67 + 20));
}

TEST(ArenaAllocation, RestOfElevenBytesOrLessStaysUncovered) {
    Region region(200);
    // The request is 128 bytes and leaves five, too few even for an 11-byte header, so no free
    // block is made from them.
    void* p = brp_malloc(region.data(), 200 - 67 - 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(brp_get_free(region.data()), 0u);
    EXPECT_EQ(region.picture(), "U");
    // Even an empty payload needs a free block to live in, and the chain has none.
    EXPECT_EQ(brp_malloc(region.data(), 0), nullptr);
}

TEST(ArenaAllocation, TooLargeFirstAllocationFails) {
    Region region(200);
    // The largest first payload is 200 - 67 = 133 bytes. The failed request for 134 must not build
    // a block, or the exact fit on the next line would fail.
    EXPECT_EQ(brp_malloc(region.data(), 200 - 67 + 1), nullptr);
    EXPECT_NE(brp_malloc(region.data(), 200 - 67), nullptr);
}

TEST(ArenaAllocation, ZeroBytesGiveAnEmptyPayloadBeforeTheFreeRest) {
    Region region(200);
    // A request for zero bytes succeeds with a real address and still costs a block header, so
    // null is left to mean failure.
    void* p = brp_malloc(region.data(), 0);
    EXPECT_EQ(p, region.bytes() + 67);
    EXPECT_EQ(payload_size(p), 0u);
    EXPECT_EQ(region.picture(), "UF");
    EXPECT_EQ(brp_get_free(region.data()), 200u - 67 - 11);
}

TEST(ArenaAllocation, FreeingNeighboursMergesThemForALargerRequest) {
    // The size is 56 + 3 * 31 = 149 bytes. With no free tail, a larger request can only be met by
    // joining freed blocks.
    Region region(56 + 3 * (11 + 20));  // three blocks of 20, nothing left over
    void* a = brp_malloc(region.data(), 20);
    void* b = brp_malloc(region.data(), 20);
    void* c = brp_malloc(region.data(), 20);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(region.picture(), "UUU");
    brp_free(region.data(), a);
    brp_free(region.data(), b);
    // Joining two neighbours also regains the header between them: 20 + 11 + 20 = 51 bytes. A
    // request for 52 fails, and the one for 51 then fits exactly at the address of the first
    // block.
    EXPECT_EQ(brp_malloc(region.data(), 52), nullptr);  // more than the two merged give
    void* merged = brp_malloc(region.data(), 40 + 11);
    EXPECT_EQ(merged, a);
    EXPECT_EQ(region.picture(), "UU");
}

TEST(ArenaAllocation, SplitOnlyWhenMoreThanElevenBytesRemain) {
    struct Case {
        uint64_t request;
        const char* picture;
        uint64_t payload;
    };
    // A freed block of 40 bytes, reused with various sizes.
    for (Case c : {Case{40, "UU", 40}, Case{29, "UU", 40}, Case{28, "UFU", 28}, Case{0, "UFU", 0}}) {
        // The region holds exactly the 40-byte and the 20-byte block, so the freed first block is
        // the only place where the next request can go.
        Region region(67 + 40 + 11 + 20);
        void* first = brp_malloc(region.data(), 40);
        ASSERT_NE(brp_malloc(region.data(), 20), nullptr);
        brp_free(region.data(), first);
        void* again = brp_malloc(region.data(), c.request);
        EXPECT_EQ(again, first) << c.request;
        EXPECT_EQ(region.picture(), c.picture) << c.request;
        EXPECT_EQ(payload_size(again), c.payload) << c.request;
    }
}

TEST(ArenaAllocation, NextFitStartsAtTheCursor) {
    Region region(400);
    void* a = brp_malloc(region.data(), 10);
    void* b = brp_malloc(region.data(), 10);
    brp_free(region.data(), a);
    // The cursor is on the free tail after b, so a's hole is not reused yet.
    void* c = brp_malloc(region.data(), 10);
    // The free rest begins where b's payload ends, 10 bytes on, and its 11-byte header precedes
    // c's payload.
    EXPECT_EQ(static_cast<uint8_t*>(c), static_cast<uint8_t*>(b) + 10 + 11);
}

TEST(ArenaAllocation, CallocZeroesAndRefusesProductsBeyondInt32) {
    Region region(400);
    auto* p = static_cast<uint8_t*>(brp_malloc(region.data(), 300));
    // Fills the payload with a non-zero value. The region started zeroed, so without this step a
    // calloc that forgot to clear would pass too.
    std::memset(p, 0xAB, 300);
    brp_free(region.data(), p);
    uint64_t requested = region.field(kRegionRequestedOffset);
    // 0x10000 * 0x8000 is 2147483648, one more than the largest signed 32-bit value. The next line
    // covers a negative count.
    EXPECT_EQ(brp_calloc(region.data(), 0x10000, 0x8000), nullptr);
    EXPECT_EQ(brp_calloc(region.data(), -1, 8), nullptr);
    // A refused product is not counted as requested, unlike a brp_malloc that finds no room.
    EXPECT_EQ(region.field(kRegionRequestedOffset), requested);
    // The free tail has only 400 - 367 - 11 = 22 bytes, so the search has to come round to the
    // freed 300-byte block, whose old contents must be cleared.
    auto* z = static_cast<uint8_t*>(brp_calloc(region.data(), 10, 30));
    ASSERT_EQ(z, p);
    for (int i = 0; i < 300; i++) ASSERT_EQ(z[i], 0) << i;
}

TEST(ArenaAllocation, UsedSizeCountsFailedAttempts) {
    Region region(100);
    EXPECT_EQ(brp_get_used_size(region.data()), 67u);
    EXPECT_NE(brp_malloc(region.data(), 10), nullptr);
    EXPECT_EQ(brp_malloc(region.data(), 1000), nullptr);
    EXPECT_EQ(brp_malloc(region.data(), 500), nullptr);
    EXPECT_EQ(region.field(kRegionAllocCountOffset), 3u);
    // The result is 10 + 1000 + 500 + 33 + 67 = 1610 for a region of 100 bytes. Each attempt adds
    // its size and 11 bytes of header whether or not it succeeded, so this value can exceed the
    // region size and does not tell how much is occupied.
    EXPECT_EQ(brp_get_used_size(region.data()), 10u + 1000 + 500 + 3 * 11 + 67);
}

// A failed allocation that merged the cursor's block into its predecessor used to leave
// the cursor on the swallowed header, and the next allocations overlapped.
TEST(ArenaAllocation, FailedMergeDoesNotLeaveTheCursorOnASwallowedBlock) {
    // The region has 67 + 63 + 30 = 160 bytes, with block headers at 56, 77, 98 and 119. The exact
    // fill matters: with a free tail the search could be served there and would not reach the
    // merge.
    Region region(67 + 3 * (10 + 11) + 30);  // A, B, C of 10 bytes, D exactly fills the rest
    void* a = brp_malloc(region.data(), 10);
    void* b = brp_malloc(region.data(), 10);
    void* c = brp_malloc(region.data(), 10);
    void* d = brp_malloc(region.data(), 30);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(region.picture(), "UUUU");
    brp_free(region.data(), b);
    ASSERT_EQ(brp_malloc(region.data(), 10), b);  // cursor now on C
    brp_free(region.data(), b);
    brp_free(region.data(), c);
    // B and C give 10 + 11 + 10 = 31 bytes, too few for 100. C's header at 98 now lies inside B's
    // payload, which runs from 88 to 119.
    EXPECT_EQ(brp_malloc(region.data(), 100), nullptr);  // merges B and C, then fails

    // The cursor is read before more allocations move it. Subtracting 11 from c gives the address
    // of its former header.
    auto cursor = region.field(kRegionCursorOffset);
    EXPECT_NE(cursor, reinterpret_cast<uintptr_t>(c) - 11) << "cursor left on the swallowed block";

    // Tracks the payloads in use as start and length. B and C are left out because they are free
    // again.
    std::vector<std::pair<uint8_t*, uint64_t>> live = {{static_cast<uint8_t*>(a), 10},
                                                       {static_cast<uint8_t*>(d), 30}};
    for (uint64_t size : {10u, 20u, 10u}) {
        auto* p = static_cast<uint8_t*>(brp_malloc(region.data(), size));
        // Null is acceptable here, since the 31 merged bytes cannot serve all three requests. Only
        // an overlap counts as a failure.
        if (p == nullptr) continue;
        uint64_t owned = payload_size(p);  // a block may keep up to 11 bytes more than asked
        for (auto [q, n] : live) {
            // Two ranges are disjoint when one ends at or before the start of the other; touching
            // ends are fine.
            EXPECT_TRUE(p + owned <= q || q + n <= p) << "payloads overlap";
        }
        live.emplace_back(p, owned);
    }
}

// ---- realloc, free and their zeroing forms ----

TEST(ArenaRealloc, DataAlwaysMovesAndTheOldBlockIsFreed) {
    // The new block is taken while the old one is still in use, so even shrinking from 16 to 4
    // bytes gives another address. Callers must replace their pointer after each success.
    Region region(400);
    auto* p = static_cast<char*>(brp_malloc(region.data(), 16));
    std::memcpy(p, "0123456789abcdef", 16);
    auto* smaller = static_cast<char*>(brp_realloc(region.data(), p, 4));
    ASSERT_NE(smaller, nullptr);
    EXPECT_NE(smaller, p);
    EXPECT_EQ(std::string(smaller, 4), "0123");
    // The old 16-byte block is now free, the copy is in use, and the free tail follows it.
    EXPECT_EQ(region.picture(), "FUF");
    auto* larger = static_cast<char*>(brp_realloc(region.data(), smaller, 40));
    // Only four bytes are compared, because the shrunken block held no more than those.
    EXPECT_EQ(std::string(larger, 4), "0123");
    // A null old pointer makes the call a plain allocation.
    auto* fresh = brp_realloc(region.data(), nullptr, 8);
    EXPECT_NE(fresh, nullptr);
}

TEST(ArenaRealloc, FailureKeepsTheOldBlock) {
    Region region(100);
    auto* p = static_cast<char*>(brp_malloc(region.data(), 10));
    std::memcpy(p, "keep", 5);
    // The old block is freed only once the new one exists, so a caller that gets null still owns
    // its data.
    EXPECT_EQ(brp_realloc(region.data(), p, 1000), nullptr);
    EXPECT_STREQ(p, "keep");
    EXPECT_EQ(region.picture(), "UF");
}

TEST(ArenaRealloc, ZeroingFormsClearTheOldPayload) {
    Region region(400);
    auto* p = static_cast<char*>(brp_malloc(region.data(), 8));
    std::memcpy(p, "abcdefgh", 8);
    auto* q = static_cast<char*>(brp_realloc_null(region.data(), p, 12));
    ASSERT_NE(q, nullptr);
    // Eight bytes come from the old block and the four added ones must be zero. The explicit
    // length 12 is needed because a plain C string would end at the first zero.
    EXPECT_EQ(std::string(q, 12), std::string("abcdefgh\0\0\0\0", 12));
    // p is released but still lies inside the region's buffer, so the test may read it to see that
    // the old contents are gone.
    EXPECT_EQ(std::string(p, 8), std::string(8, '\0'));
    EXPECT_EQ(brp_free_null(region.data(), q), 0);
    EXPECT_EQ(std::string(q, 12), std::string(12, '\0'));
    // Null counts as success for the zeroing free, with the same 0 that a real free returns.
    EXPECT_EQ(brp_free_null(region.data(), nullptr), 0);
}

struct BadPointerCase {
    const char* name;
    // Makes the pointer for a fresh region and may first allocate or free there to reach the state
    // it needs.
    std::function<void*(Region&)> pointer;
    // The reason that follows the printed address. It differs by failed check, so it shows which
    // one stopped the call.
    const char* suffix;
};

class ArenaBadPointerTest : public testing::TestWithParam<BadPointerCase> {};

TEST_P(ArenaBadPointerTest, FreeAndReallocPrintTheCheckAndChangeNothing) {
    Region region(400);
    void* p = GetParam().pointer(region);
    // The snapshot is taken after the pointer is made, because making it can itself allocate and
    // change the region.
    std::vector<uint64_t> before = region.buffer;
    char expected[64];
    // The address differs from run to run, so the expected line is formatted here from the pointer
    // itself.
    std::snprintf(expected, sizeof expected, "%p%s\n", p, GetParam().suffix);

    CaptureStderr();
    brp_free(region.data(), p);
    EXPECT_EQ(GetCapturedStderr(), expected);
    CaptureStderr();
    EXPECT_EQ(brp_realloc(region.data(), p, 4), nullptr);
    EXPECT_EQ(GetCapturedStderr(), expected);
    CaptureStderr();
    EXPECT_EQ(brp_realloc_null(region.data(), p, 4), nullptr);
    EXPECT_EQ(GetCapturedStderr(), expected);
    // Equality of the whole buffer also covers the request counters and the cursor: a refused
    // realloc stops before it looks for a new block.
    EXPECT_EQ(region.buffer, before);
}

TEST_P(ArenaBadPointerTest, ZeroingFreeAborts) {
    Region region(400);
    void* p = GetParam().pointer(region);
    // The zeroing free ends the process instead of returning. EXPECT_DEATH runs it in a child
    // process and searches that child's stderr for the suffix.
    EXPECT_DEATH(brp_free_null(region.data(), p), GetParam().suffix);
}

// The cases follow the order of the checks: range, then mark, then status. In a region of 400
// bytes a header may start from 56 up to 399. Payload address 60 puts it at 49, too low, and 411
// puts it at 400, just past the end. 401 gives 390, where the header starts inside but ends at
// 401, and 410 gives 399, the last start that passes the range check.
INSTANTIATE_TEST_SUITE_P(
    Checks, ArenaBadPointerTest,
    testing::Values(BadPointerCase{"BeforeFirstBlock", [](Region& r) -> void* { return r.bytes() + 60; },
                                   " corrupted, out of storage"},
                    BadPointerCase{"HeaderAtRegionEnd",
                                   [](Region& r) -> void* { return r.bytes() + 400 + 11; },
                                   " corrupted, out of storage"},
                    BadPointerCase{"FarBeyondRegion", [](Region& r) -> void* { return r.bytes() + 4000; },
                                   " corrupted, out of storage"},
                    // The header would start inside the region: it is the mark check that fails.
                    BadPointerCase{"HeaderCrossesRegionEnd",
                                   [](Region& r) -> void* { return r.bytes() + 401; }, " is garbage"},
                    BadPointerCase{"HeaderInLastBytes",
                                   [](Region& r) -> void* { return r.bytes() + 399 + 11; }, " is garbage"},
                    BadPointerCase{"InsidePayload",
                                   [](Region& r) -> void* {
                                       // The supposed header starts nine bytes into the payload,
                                       // where the region still has its initial zeros and so no
                                       // mark.
                                       return static_cast<uint8_t*>(brp_malloc(r.data(), 40)) + 20;
                                   },
                                   " is garbage"},
                    BadPointerCase{"FreedEarlier",
                                   [](Region& r) -> void* {
                                       // A freed block keeps its mark, so a second free gets past
                                       // the first two checks and is caught by the status.
                                       void* p = brp_malloc(r.data(), 40);
                                       brp_free(r.data(), p);
                                       return p;
                                   },
                                   " is freed earlier"}),
    [](const testing::TestParamInfo<BadPointerCase>& info) { return info.param.name; });

TEST(ArenaFree, FreeOfNullDoesNothingAndTheCursorStays) {
    Region region(400);
    void* p = brp_malloc(region.data(), 10);
    auto cursor = region.field(kRegionCursorOffset);
    brp_free(region.data(), nullptr);
    brp_free(region.data(), p);
    // Freeing only changes the block's state. The cursor stays on the tail, and the two free
    // neighbours remain separate until an allocation joins them, hence "FF" and not "F".
    EXPECT_EQ(region.field(kRegionCursorOffset), cursor);
    EXPECT_EQ(region.picture(), "FF");
}

// ---- Copies ----

TEST(ArenaCopies, StrdupStrndupMemdup) {
    Region region(400);
    char* s = brp_strdup(region.data(), "hello");
    EXPECT_STREQ(s, "hello");
    // Five letters and the terminator; the limited copy below likewise needs 3 + 1 = 4 bytes.
    EXPECT_EQ(payload_size(s), 6u);
    char* n = brp_strndup(region.data(), "hello", 3);
    EXPECT_STREQ(n, "hel");
    EXPECT_EQ(payload_size(n), 4u);
    // The limit of 10 is longer than the text, so the copy must stop at the terminator and not
    // read beyond it.
    char* whole = brp_strndup(region.data(), "hi", 10);
    EXPECT_STREQ(whole, "hi");
    // This copy goes by length alone: the zero in the middle does not end it and no terminator is
    // added.
    auto* m = static_cast<char*>(brp_memdup(region.data(), "a\0b", 3));
    EXPECT_EQ(std::string(m, 3), std::string("a\0b", 3));
    EXPECT_EQ(payload_size(m), 3u);
    EXPECT_EQ(brp_strdup(region.data(), nullptr), nullptr);
}

TEST(ArenaCopies, FailedCopyGivesNull) {
    // An 80-byte region can give at most 80 - 67 = 13 bytes. The failed allocation must be noticed
    // before the text is copied.
    Region region(80);
    EXPECT_EQ(brp_strdup(region.data(), "a text that is longer than the region"), nullptr);
}

// ---- Root-pointer table ----

TEST(ArenaPointerTable, SlotsStartZeroedAndKeepTheirSize) {
    Region region(400);
    // Reading a slot before the table exists gives null, the same result as an empty slot, so a
    // reader cannot tell the two apart.
    EXPECT_EQ(brp_get_pointer_with_number(region.data(), 0), nullptr);
    ASSERT_EQ(brp_make_pointers_table(region.data(), 1), 0);
    EXPECT_EQ(region.field(kRegionPointerCountOffset), 1u);
    EXPECT_EQ(brp_get_pointer_with_number(region.data(), 0), nullptr);
    void* root = brp_calloc(region.data(), 1, 16);
    EXPECT_EQ(brp_set_pointer_to_number(region.data(), 0, root), 0);
    EXPECT_EQ(brp_get_pointer_with_number(region.data(), 0), root);

    // A second call succeeds but does not enlarge the table. The count stays 1, so index 3 is
    // still out of range and reads as null.
    EXPECT_EQ(brp_make_pointers_table(region.data(), 5), 0);
    EXPECT_EQ(region.field(kRegionPointerCountOffset), 1u);
    EXPECT_EQ(brp_get_pointer_with_number(region.data(), 3), nullptr);
}

// Setting a slot that does not exist used to report success.
TEST(ArenaPointerTable, SetRefusesAMissingTableAndAnIndexOutOfRange) {
    Region region(400);
    EXPECT_EQ(brp_set_pointer_to_number(region.data(), 0, region.data()), 1);
    ASSERT_EQ(brp_make_pointers_table(region.data(), 2), 0);
    // Taken after the table is made, so the comparison below shows that the refused indexes wrote
    // nothing.
    std::vector<uint64_t> before = region.buffer;
    EXPECT_EQ(brp_set_pointer_to_number(region.data(), 2, region.data()), 1);
    // The largest index guards the arithmetic: multiplied by eight it would wrap to -8 and address
    // the bytes just before the table.
    EXPECT_EQ(brp_set_pointer_to_number(region.data(), UINT64_MAX, region.data()), 1);
    EXPECT_EQ(region.buffer, before);
    EXPECT_EQ(brp_set_pointer_to_number(region.data(), 1, region.data()), 0);
}

TEST(ArenaPointerTable, TableThatDoesNotFitFails) {
    Region region(100);
    // A hundred eight-byte slots need 800 bytes. The table field has to stay zero on failure, or
    // later calls would take the region to have a table.
    EXPECT_EQ(brp_make_pointers_table(region.data(), 100), 1);
    EXPECT_EQ(region.field(kRegionPointerTableOffset), 0u);
}

// ---- Walkers and printers ----

TEST(ArenaWalk, NextRegionInfoWalksTheChainAndWraps) {
    Region region(300);
    void* a = brp_malloc(region.data(), 5);
    void* b = brp_malloc(region.data(), 7);
    brp_free(region.data(), a);
    std::vector<void*> payloads;
    StorageBlock* block = nullptr;
    // A null start asks for the first block. The call returns its payload and hands out its header
    // through `block`.
    void* p = brp_get_next_region_info(region.data(), nullptr, &block);
    EXPECT_EQ(block, reinterpret_cast<StorageBlock*>(region.bytes() + 56));
    // The limit of 10 ends the loop even if the chain does not lead back to its start.
    while (p != nullptr && payloads.size() < 10) {
        payloads.push_back(p);
        p = brp_get_next_region_info(region.data(), p, &block);
        // After the last block the walk returns to the first instead of giving null, so a caller
        // has to remember where it began.
        if (p == payloads.front()) break;
    }
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0], a);
    EXPECT_EQ(payloads[1], b);
    EXPECT_EQ(block->status, 'F');  // back at a
    // The third block is the free tail: 300 - 67 - 5 - 11 - 7 - 11 = 199 bytes.
    EXPECT_EQ(
        brp_block_payload_size(reinterpret_cast<StorageBlock*>(static_cast<uint8_t*>(payloads[2]) - 11)),
        300u - 67 - 5 - 11 - 7 - 11);
}

TEST(ArenaWalk, InvalidStartGivesTheMarker) {
    Region region(300);
    StorageBlock* block = nullptr;
    EXPECT_EQ(brp_get_next_region_info(region.data(), nullptr, &block), nullptr);  // no block yet
    EXPECT_EQ(block, BRP_INVALID_BLOCK);
    void* a = brp_malloc(region.data(), 5);
    // Resets the output so that the marker checked next must come from the new call and not from
    // the one before.
    block = nullptr;
    EXPECT_EQ(brp_get_next_region_info(region.data(), static_cast<uint8_t*>(a) + 1, &block), nullptr);
    EXPECT_EQ(block, BRP_INVALID_BLOCK);
    // Offset 10 lies in the region header, below the first possible payload at 67, whereas the
    // address one byte into a fails because no block starts there.
    EXPECT_EQ(brp_get_next_region_info(region.data(), region.bytes() + 10, &block), nullptr);
    EXPECT_EQ(block, BRP_INVALID_BLOCK);
}

TEST(ArenaWalk, NextElemIsTheCursorBlock) {
    Region region(300);
    EXPECT_EQ(brp_get_next_elem(region.data()), nullptr);
    void* a = brp_malloc(region.data(), 5);
    // The header of the free tail starts right where a's five bytes end, at offset 72.
    EXPECT_EQ(brp_get_next_elem(region.data()),
              reinterpret_cast<StorageBlock*>(static_cast<uint8_t*>(a) + 5));
}

TEST(ArenaPicture, LettersPerBlockLimitedByTheBuffer) {
    Region region(300);
    std::vector<void*> blocks;
    // Five allocations use five blocks and leave a free tail, so the full picture has six letters,
    // the last an F.
    for (int i = 0; i < 5; i++) blocks.push_back(brp_malloc(region.data(), 4));
    brp_free(region.data(), blocks[1]);
    brp_free(region.data(), blocks[3]);
    EXPECT_EQ(region.picture(), "UFUFUF");
    struct Case {
        size_t length;
        const char* picture;
    };
    // From length 3 on, the picture holds at most two letters fewer than the length: 3 gives one,
    // 5 gives three and 8 gives all six. Length 2 still gives one letter with its terminator.
    for (Case c : {Case{2, "U"}, Case{3, "U"}, Case{5, "UFU"}, Case{8, "UFUFUF"}, Case{100, "UFUFUF"}}) {
        EXPECT_EQ(region.picture(c.length), c.picture) << c.length;
    }
}

TEST(ArenaPicture, RegionWithoutBlocksPrintsIncorrectData) {
    Region region(300);
    // An initialised region without blocks is reported on stdout, unlike a refused one, and the
    // caller's buffer is again left as it was.
    CaptureStdout();
    char text[8] = "keep";
    brp_return_allocation_picture(region.data(), text, sizeof text);
    brp_return_allocation_stdout(region.data());
    EXPECT_EQ(GetCapturedStdout(), "Incorrect data\nIncorrect data\n");
    EXPECT_STREQ(text, "keep");
}

TEST(ArenaPicture, StdoutListsEveryBlockAndTheTotals) {
    Region region(200);
    void* a = brp_malloc(region.data(), 10);
    brp_malloc(region.data(), 20);
    brp_free(region.data(), a);
    CaptureStdout();
    // The tail has 200 - 67 - 10 - 11 - 20 - 11 = 81 bytes. The payloads add up to 10 + 20 + 81 =
    // 111, and with three block headers and the region header that is 111 + 33 + 56 = 200, the
    // whole region.
    brp_return_allocation_stdout(region.data());
    EXPECT_EQ(GetCapturedStdout(),
              "1) STATUS F SIZE 10 ST 56 DC 11\n"
              "2) STATUS U SIZE 20 ST 56 DC 11\n"
              "3) STATUS F SIZE 81 ST 56 DC 11\n"
              "----> SIZE 111 DIRTY 200\n");
}

}  // namespace
