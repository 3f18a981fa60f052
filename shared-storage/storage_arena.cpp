// Next-fit allocator inside one caller-owned region; see storage_layout.h for the bytes.
#include "shared-storage/storage_arena.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/storage_layout.h"

namespace {

uint8_t* bytes_of(void* region) {
    return static_cast<uint8_t*>(region);
}
const uint8_t* bytes_of(const void* region) {
    return static_cast<const uint8_t*>(region);
}

uint64_t header_get(const void* region, size_t offset) {
    return load_le_u64(bytes_of(region) + offset);
}
void header_set(void* region, size_t offset, uint64_t value) {
    store_le_u64(bytes_of(region) + offset, value);
}

// Null is answered before any header read. Both the init mark and the mode must match, so a region
// with only one of them is refused.
bool region_ready(const void* region) {
    return region != nullptr && load_le_i32(bytes_of(region) + kRegionInitMarkOffset) == kRegionInitMark &&
           load_le_i32(bytes_of(region) + kRegionModeOffset) == kRegionMode;
}

// The gate of every checked operation: a region without its mark gets one line.
bool region_accepted(const void* region, const char* name) {
    if (region_ready(region)) return true;
    std::fprintf(stderr, "%s was used without init of array\n", name);
    return false;
}

uintptr_t first_block(const void* region) {
    return reinterpret_cast<uintptr_t>(region) + kRegionFirstBlockOffset;
}
// One past the last byte, computed from the size kept in the region header; it means something
// only once brp_init has stored that size.
uintptr_t region_end(const void* region) {
    return reinterpret_cast<uintptr_t>(region) + header_get(region, kRegionSizeOffset);
}

uint8_t* at(uintptr_t address) {
    return reinterpret_cast<uint8_t*>(address);
}

// Payloads may have any length, so the header behind one can start at an odd address. Its fields
// are therefore read and written through byte helpers, not a typed pointer.
uint64_t block_payload(uintptr_t block) {
    return load_le_u64(at(block) + kBlockPayloadSizeOffset);
}
char block_status(uintptr_t block) {
    return static_cast<char>(at(block)[kBlockStatusOffset]);
}
void set_block_payload(uintptr_t block, uint64_t size) {
    store_le_u64(at(block) + kBlockPayloadSizeOffset, size);
}
void set_block_status(uintptr_t block, char status) {
    at(block)[kBlockStatusOffset] = static_cast<uint8_t>(status);
}
// Writes the whole header, mark included, because next_block follows a block only when its
// successor carries the mark.
void write_block(uintptr_t block, uint64_t payload, char status) {
    at(block)[kBlockMarkOffset] = static_cast<uint8_t>(kBlockMark0);
    at(block)[kBlockMarkOffset + 1] = static_cast<uint8_t>(kBlockMark1);
    set_block_payload(block, payload);
    set_block_status(block, status);
}

// A block header must lie wholly inside the region, after the region header.
bool has_mark(const void* region, uintptr_t block) {
    uintptr_t end = region_end(region);
    // block > end is ruled out before end - block is computed, so the unsigned subtraction cannot
    // wrap.
    if (block < first_block(region) || block > end || end - block < kBlockHeaderSize) return false;
    return at(block)[0] == static_cast<uint8_t>(kBlockMark0) &&
           at(block)[1] == static_cast<uint8_t>(kBlockMark1);
}

// The block right after `block`, or 0 when `block` is the last one.
uintptr_t next_block(const void* region, uintptr_t block) {
    uintptr_t end = region_end(region);
    uintptr_t after_header = block + kBlockHeaderSize;
    uint64_t payload = block_payload(block);
    // Compares by subtraction, so a huge payload value cannot wrap the address. With 50 bytes
    // behind the header, a payload of 50 or more makes this the last block.
    if (after_header > end || payload >= end - after_header) return 0;
    uintptr_t next = after_header + payload;
    // A tail no longer than a header cannot hold a block with a payload byte, so the chain ends
    // here. With the same 50 bytes, a payload of 40 leaves 10 and there is no next block.
    if (end - next <= kBlockHeaderSize) return 0;
    return has_mark(region, next) ? next : 0;
}

// Successor around the chain: the last block wraps to the first.
uintptr_t successor(const void* region, uintptr_t block) {
    uintptr_t next = next_block(region, block);
    return next != 0 ? next : first_block(region);
}

void* payload_of(uintptr_t block) {
    return at(block + kBlockHeaderSize);
}

// Takes `block` (free, payload >= n) for an allocation of n bytes.
void* take_block(void* region, uintptr_t block, uint64_t n) {
    uint64_t payload = block_payload(block);
    // Splits only when the remainder holds a header and at least one byte. With 11-byte headers,
    // taking 40 from 100 leaves a free block of 49; taking 89 leaves just 11, so the allocation
    // keeps all 100 and its recorded payload exceeds n.
    if (payload - n > kBlockHeaderSize) {
        write_block(block + kBlockHeaderSize + n, payload - n - kBlockHeaderSize, kBlockFree);
        set_block_payload(block, n);
    }
    set_block_status(block, kBlockUsed);
    // Must follow the size change: after a split the successor is the new free remainder, and the
    // next search begins there.
    header_set(region, kRegionCursorOffset, successor(region, block));
    return payload_of(block);
}

// Used while the cursor is still 0, which means that the region has no block yet. It lays down the
// first used block and, if there is room, one free block over the rest.
void* arena_first_allocation(void* region, uint64_t n) {
    uint64_t size = header_get(region, kRegionSizeOffset);
    // The size test comes first so that the subtraction after it cannot wrap.
    if (size < kRegionMinSize || n > size - kRegionFirstPayloadOffset) return nullptr;
    uintptr_t first = first_block(region);
    write_block(first, n, kBlockUsed);
    uint64_t rest = size - kRegionFirstPayloadOffset - n;
    // A shorter rest belongs to no block at all, and next_block ends the chain at the same limit.
    // The cursor then has only the first block to point at.
    if (rest > kBlockHeaderSize) {
        uintptr_t free_block = first + kBlockHeaderSize + n;
        write_block(free_block, rest - kBlockHeaderSize, kBlockFree);
        header_set(region, kRegionCursorOffset, free_block);
    } else {
        header_set(region, kRegionCursorOffset, first);
    }
    return payload_of(first);
}

// Absorbs the free blocks that directly follow `block` (never wrapping). A swallowed
// block must not stay the cursor: its stale header would hand out bytes that now belong
// to `block`. Returns whether anything was absorbed.
bool absorb_free_followers(void* region, uintptr_t block) {
    bool absorbed = false;
    // next_block is asked again after each merge, because the grown payload moves the place where
    // the follower starts.
    for (uintptr_t next = next_block(region, block); next != 0 && block_status(next) == kBlockFree;
         next = next_block(region, block)) {
        if (header_get(region, kRegionCursorOffset) == next) header_set(region, kRegionCursorOffset, block);
        // The swallowed header becomes payload too: 20 and 30 free bytes with an 11-byte header
        // between them make 61.
        set_block_payload(block, block_payload(block) + block_payload(next) + kBlockHeaderSize);
        absorbed = true;
    }
    return absorbed;
}

void* arena_malloc(void* region, uint64_t n) {
    // Both counters move before the search, so a request that fails is counted as well. Freeing
    // does not lower them.
    header_set(region, kRegionRequestedOffset, header_get(region, kRegionRequestedOffset) + n);
    header_set(region, kRegionAllocCountOffset, header_get(region, kRegionAllocCountOffset) + 1);

    uintptr_t cursor = header_get(region, kRegionCursorOffset);
    if (cursor == 0) return arena_first_allocation(region, n);

    uintptr_t first = first_block(region);
    uintptr_t start = cursor;
    // A cursor that does not point at a marked header is dropped in favour of the first block; if
    // that has no mark either, there is no chain to search.
    if (!has_mark(region, start)) {
        start = first;
        if (!has_mark(region, start)) return nullptr;
    }
    // A start that is not on the chain is never met again: a second wrap ends the search.
    int wraps = 0;
    uintptr_t block = start;
    for (;;) {
        if (block_status(block) == kBlockFree) {
            // Neighbouring free blocks are joined here, on demand, and only when the block alone
            // is too small; the free functions just change a status.
            if (block_payload(block) < n && absorb_free_followers(region, block)) {
                // The merge may have swallowed the block where the search began, which would then
                // never be met again. The search restarts its round from here, and since each
                // merge removes a block, the restarts come to an end.
                start = block;
                wraps = 0;
            }
            if (block_payload(block) >= n) return take_block(region, block, n);
        }
        uintptr_t next = next_block(region, block);
        if (next == 0) {
            next = first;
            if (++wraps > 1) return nullptr;
        }
        block = next;
        // Back at the start without a fit: every block on the chain has been tried.
        if (block == start) return nullptr;
    }
}

void* arena_calloc(void* region, int32_t count, int32_t size) {
    // Multiplied in 64 bits, where two 32-bit factors cannot overflow. 65536 * 32768 gives
    // 2147483648, one above INT32_MAX, and is refused before the counters in arena_malloc move.
    int64_t product = static_cast<int64_t>(count) * static_cast<int64_t>(size);
    if (product < 0 || product > INT32_MAX) return nullptr;
    void* p = arena_malloc(region, static_cast<uint64_t>(product));
    // Clears the requested bytes only; surplus bytes that take_block left in the block keep their
    // old content.
    if (p != nullptr) std::memset(p, 0, static_cast<size_t>(product));
    return p;
}

// Block checks on a payload pointer; prints the failing check's line.
bool payload_valid(void* region, void* p) {
    uintptr_t address = reinterpret_cast<uintptr_t>(p);
    uintptr_t end = region_end(region);
    // Range comes first, then mark, then status: each later check reads header bytes that the
    // earlier ones have shown to lie inside the region.
    if (address < first_block(region) + kBlockHeaderSize || address - kBlockHeaderSize >= end) {
        std::fprintf(stderr, "%p corrupted, out of storage\n", p);
        return false;
    }
    // A header that starts inside the region but crosses its end fails the mark check.
    uintptr_t block = address - kBlockHeaderSize;
    // has_mark has already shown that the header ends at or before the region's end, so end -
    // address cannot wrap.
    if (!has_mark(region, block) || block_payload(block) > end - address) {
        std::fprintf(stderr, "%p is garbage\n", p);
        return false;
    }
    if (block_status(block) == kBlockFree) {
        std::fprintf(stderr, "%p is freed earlier\n", p);
        return false;
    }
    return true;
}

uintptr_t block_of(void* p) {
    return reinterpret_cast<uintptr_t>(p) - kBlockHeaderSize;
}

void release_zeroed(void* p) {
    uintptr_t block = block_of(p);
    // Clears the recorded payload, which may be larger than the size once requested.
    std::memset(p, 0, block_payload(block));
    set_block_status(block, kBlockFree);
}

// The zeroing form sizes its block as a 32-bit count of bytes.
int32_t as_count32(uint64_t n) {
    return static_cast<int32_t>(static_cast<uint32_t>(n));
}

void* arena_realloc(void* region, void* p, uint64_t n, bool zeroing) {
    // A null pointer turns the call into a plain allocation, zeroed or not according to the form.
    if (p == nullptr) return zeroing ? arena_calloc(region, as_count32(n), 1) : arena_malloc(region, n);
    if (!payload_valid(region, p)) return nullptr;
    // Keeps the copy length in step with the block that arena_calloc makes from the same low 32
    // bits.
    uint64_t new_size = zeroing ? static_cast<uint32_t>(n) : n;
    // The data moves to a new block even when it shrinks, so old and new must fit side by side for
    // a moment. If this fails, the old block is still in use and unchanged.
    void* fresh = zeroing ? arena_calloc(region, as_count32(n), 1) : arena_malloc(region, n);
    if (fresh == nullptr) return nullptr;
    // Copies the smaller of the two sizes: growing from 16 to 40 copies 16, shrinking from 40 to
    // 16 also copies 16.
    std::memcpy(fresh, p, std::min(block_payload(block_of(p)), new_size));
    if (zeroing) {
        release_zeroed(p);
    } else {
        // Released only after the copy, since a block marked free could be handed out or merged.
        set_block_status(block_of(p), kBlockFree);
    }
    return fresh;
}

}  // namespace

uint64_t brp_block_payload_size(const StorageBlock* block) {
    return load_le_u64(block->payload_size);
}

int brp_init(void* region, uint64_t size) {
    if (region == nullptr || size < kRegionMinSize) return -1;
    // The mark is read before anything is written, so the caller's bytes must be readable and must
    // not hold the mark by chance. An initialised region keeps its contents and its recorded size,
    // whatever size is passed now.
    if (load_le_i32(bytes_of(region) + kRegionInitMarkOffset) == kRegionInitMark) return 0;
    // Zero is meaningful in the header: cursor 0 means no block yet, and table address 0 means no
    // pointer table.
    std::memset(region, 0, size);
    header_set(region, kRegionSizeOffset, size);
    store_le_i32(bytes_of(region) + kRegionModeOffset, kRegionMode);
    // Written last, after the size and mode that other operations rely on once they see the mark.
    store_le_i32(bytes_of(region) + kRegionInitMarkOffset, kRegionInitMark);
    return 0;
}

// The mode argument is ignored; the region gets the same kRegionMode as with brp_init.
int brp_init_with_mode(void* region, uint64_t size, const char* /*mode*/) {
    return brp_init(region, size);
}

// A running total of requests, not the current occupancy: freed and failed requests stay in it.
// Requests of 10 and 20 bytes add 30 plus two block headers to the fixed offset. For live figures
// use brp_get_inuse. The region is not checked for its init mark here.
uint64_t brp_get_used_size(const void* region) {
    return header_get(region, kRegionRequestedOffset) +
           kBlockHeaderSize * header_get(region, kRegionAllocCountOffset) + kRegionFirstPayloadOffset;
}

uint64_t brp_get_region_size(const void* region) {
    return region_ready(region) ? header_get(region, kRegionSizeOffset) : 0;
}

void* brp_malloc(void* region, uint64_t n) {
    if (!region_accepted(region, "malloc")) return nullptr;
    return arena_malloc(region, n);
}

void* brp_calloc(void* region, int32_t count, int32_t size) {
    if (!region_accepted(region, "calloc")) return nullptr;
    return arena_calloc(region, count, size);
}

void* brp_realloc(void* region, void* p, uint64_t n) {
    if (!region_accepted(region, "realloc")) return nullptr;
    return arena_realloc(region, p, n, false);
}

void* brp_realloc_null(void* region, void* p, uint64_t n) {
    if (!region_accepted(region, "realloc_null")) return nullptr;
    return arena_realloc(region, p, n, true);
}

void brp_free(void* region, void* p) {
    if (!region_accepted(region, "free")) return;
    if (p == nullptr || !payload_valid(region, p)) return;
    // Only the status changes. The bytes stay as they were, and merging with free neighbours waits
    // until arena_malloc needs the room.
    set_block_status(block_of(p), kBlockFree);
}

int brp_free_null(void* region, void* p) {
    if (!region_accepted(region, "free_null")) return 1;
    if (p == nullptr) return 0;
    // A bad pointer handed to the zeroing free means the builder's own state is broken.
    if (!payload_valid(region, p)) std::abort();
    release_zeroed(p);
    return 0;
}

char* brp_strdup(void* region, const char* text) {
    if (text == nullptr) return nullptr;
    size_t length = std::strlen(text);
    // Keeps length + 1 within int32_t for the call below.
    if (length >= INT32_MAX) return nullptr;
    // The extra byte stays zero from the calloc and ends the string, so the copy needs only the
    // text itself.
    auto* copy = static_cast<char*>(brp_calloc(region, static_cast<int32_t>(length + 1), 1));
    if (copy != nullptr) std::memcpy(copy, text, length);
    return copy;
}

char* brp_strndup(void* region, const char* text, uint64_t n) {
    if (text == nullptr) return nullptr;
    // Reads at most n bytes, so the text needs no terminator within them; the copy gets one
    // anyway.
    size_t length = strnlen(text, n);
    if (length >= INT32_MAX) return nullptr;
    auto* copy = static_cast<char*>(brp_calloc(region, static_cast<int32_t>(length + 1), 1));
    if (copy != nullptr) std::memcpy(copy, text, length);
    return copy;
}

void* brp_memdup(void* region, const void* source, uint64_t n) {
    if (n > INT32_MAX) return nullptr;
    void* copy = brp_calloc(region, static_cast<int32_t>(n), 1);
    // A zero-length copy still allocates a block but does not touch source.
    if (copy != nullptr && n != 0) std::memcpy(copy, source, n);
    return copy;
}

int brp_make_pointers_table(void* region, int32_t n) {
    if (!region_accepted(region, "brp_make_pointers_table")) return 1;
    // A second call succeeds without looking at n, so the table keeps the slot count of the first
    // call.
    if (header_get(region, kRegionPointerTableOffset) != 0) return 0;
    // Zeroed slots read back as null until they are set. A negative n makes the product negative
    // and fails the allocation.
    void* table = arena_calloc(region, n, static_cast<int32_t>(kPointerSlotSize));
    if (table == nullptr) return 1;
    // The table is an ordinary block, but the header stores its absolute address, which holds only
    // while the region stays at this address.
    header_set(region, kRegionPointerTableOffset, reinterpret_cast<uintptr_t>(table));
    header_set(region, kRegionPointerCountOffset, static_cast<uint64_t>(n));
    return 0;
}

void* brp_get_pointer_with_number(void* region, uint64_t i) {
    if (!region_accepted(region, "brp_get_pointer_with_number")) return nullptr;
    uint64_t table = header_get(region, kRegionPointerTableOffset);
    // Null also comes back for a slot in range that was never set, so the caller cannot tell the
    // two apart.
    if (table == 0 || i >= header_get(region, kRegionPointerCountOffset)) return nullptr;
    return reinterpret_cast<void*>(load_le_u64(at(table + i * kPointerSlotSize)));
}

int brp_set_pointer_to_number(void* region, uint64_t i, const void* address) {
    if (!region_accepted(region, "brp_set_pointer_to_number")) return 1;
    uint64_t table = header_get(region, kRegionPointerTableOffset);
    if (table == 0 || i >= header_get(region, kRegionPointerCountOffset)) return 1;
    store_le_u64(at(table + i * kPointerSlotSize), reinterpret_cast<uintptr_t>(address));
    return 0;
}

void* brp_get_next_region_info(void* region, void* p, StorageBlock** out_block) {
    if (!region_accepted(region, "brp_get_next_region_info")) return nullptr;
    uintptr_t first = first_block(region);
    uintptr_t found = 0;
    // Null starts the walk at the first block. Otherwise p is a payload pointer and the answer is
    // the block after it, free or used. The last block leads back to the first, so the caller must
    // stop when the first payload comes round again.
    if (p == nullptr) {
        if (has_mark(region, first)) found = first;
    } else {
        uintptr_t address = reinterpret_cast<uintptr_t>(p);
        if (address >= first + kBlockHeaderSize && has_mark(region, address - kBlockHeaderSize)) {
            found = successor(region, address - kBlockHeaderSize);
        }
    }
    if (out_block != nullptr) {
        *out_block = found != 0 ? reinterpret_cast<StorageBlock*>(found) : BRP_INVALID_BLOCK;
    }
    return found != 0 ? payload_of(found) : nullptr;
}

// Returns the allocator's cursor, where the next search starts: null before the first allocation,
// and not necessarily a free block.
StorageBlock* brp_get_next_elem(void* region) {
    if (!region_accepted(region, "brp_get_next_elem")) return nullptr;
    return reinterpret_cast<StorageBlock*>(header_get(region, kRegionCursorOffset));
}

namespace {
uint64_t sum_payloads(void* region, char status) {
    uint64_t total = 0;
    uintptr_t block = first_block(region);
    if (!has_mark(region, block)) return 0;
    // Steps with next_block, which gives 0 after the last block, because successor would circle
    // forever. Headers are not included in the total.
    for (; block != 0; block = next_block(region, block)) {
        if (block_status(block) == status) total += block_payload(block);
    }
    return total;
}
}  // namespace

uint64_t brp_get_free(void* region) {
    if (!region_accepted(region, "brp_get_free")) return 0;
    return sum_payloads(region, kBlockFree);
}

uint64_t brp_get_inuse(void* region) {
    if (!region_accepted(region, "brp_get_inuse")) return 0;
    return sum_payloads(region, kBlockUsed);
}

void brp_return_allocation_picture(void* region, char* buffer, uint64_t length) {
    if (!region_accepted(region, "brp_return_allocation_picture")) return;
    uintptr_t first = first_block(region);
    if (!has_mark(region, first)) {
        std::printf("Incorrect data\n");
        return;
    }
    if (buffer == nullptr || length < 2) return;
    // Of 10 bytes at most 8 become status characters, and the terminator follows them. A length of
    // 2 still gives one character and the terminator.
    uint64_t limit = std::max<uint64_t>(1, length - 2);
    uint64_t count = 0;
    uintptr_t block = first;
    do {
        buffer[count++] = block_status(block);
        block = successor(region, block);
    } while (block != first && count < limit);
    buffer[count] = '\0';
}

void brp_return_allocation_stdout(void* region) {
    if (!region_accepted(region, "brp_return_allocation_stdout")) return;
    uintptr_t first = first_block(region);
    if (!has_mark(region, first)) {
        std::printf("Incorrect data\n");
        return;
    }
    unsigned long payloads = 0;
    // The dirty total starts with the region header and adds a block header for each block, so it
    // shows payload plus bookkeeping.
    unsigned long dirty = kRegionHeaderSize;
    int number = 1;
    uintptr_t block = first;
    do {
        unsigned long payload = block_payload(block);
        std::printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", number++, block_status(block), payload,
                    static_cast<unsigned long>(kRegionHeaderSize),
                    static_cast<unsigned long>(kBlockHeaderSize));
        payloads += payload;
        dirty += payload + kBlockHeaderSize;
        block = successor(region, block);
    } while (block != first);
    std::printf("----> SIZE %lu DIRTY %lu\n", payloads, dirty);
}
