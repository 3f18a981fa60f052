// is_address_mapped must answer per page, also for a hole between mapped pages.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "engine/address_probe.h"

namespace {

TEST(AddressProbe, UnmappedPageBetweenTwoMappedOnes) {
    long page = sysconf(_SC_PAGESIZE);
    auto* base = static_cast<char*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(munmap(base + page, page), 0);
    // The outer pages first, so that a remembered range would cover the hole.
    EXPECT_EQ(is_address_mapped(base), 1);
    EXPECT_EQ(is_address_mapped(base + 2 * page + 17), 1);
    EXPECT_EQ(is_address_mapped(base + page), 0);
    EXPECT_EQ(is_address_mapped(base + page + page / 2), 0);
    munmap(base, page);
    EXPECT_EQ(is_address_mapped(base), 0) << "a page unmapped after a probe";
    munmap(base + 2 * page, page);
}

TEST(AddressProbe, PageZeroAndOwnStack) {
    EXPECT_EQ(is_address_mapped(nullptr), 0);
    EXPECT_EQ(is_address_mapped(reinterpret_cast<void*>(100)), 0);
    int local = 0;
    EXPECT_EQ(is_address_mapped(&local), 1);
}

}  // namespace
