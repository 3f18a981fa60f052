/*
 * Checks that the range found for an address covers the code and data of the loaded object holding
 * it, and that membership counts the start but not the end.
 */
#include "module/loaded_range.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

namespace {

int function_of_this_binary() {
    return 7;
}
// Together with the function above this gives one address in code and one in writable data, which
// are mapped as separate segments of the same binary.
int object_of_this_binary = 3;

TEST(LoadedRange, HoldsTheObjectsCodeAndDataAndNothingOfOtherObjects) {
    LoadedRange range{};
    ASSERT_EQ(loaded_range_of(reinterpret_cast<const void*>(&function_of_this_binary), &range), 1);
    EXPECT_EQ(loaded_range_contains(&range, reinterpret_cast<uintptr_t>(&function_of_this_binary)), 1);
    EXPECT_EQ(loaded_range_contains(&range, reinterpret_cast<uintptr_t>(&object_of_this_binary)), 1);
    // libc is another object: its functions lie outside.
    void* libc_function = dlsym(RTLD_DEFAULT, "dl_iterate_phdr");
    ASSERT_NE(libc_function, nullptr);
    EXPECT_EQ(loaded_range_contains(&range, reinterpret_cast<uintptr_t>(libc_function)), 0);
    LoadedRange libc{};
    ASSERT_EQ(loaded_range_of(libc_function, &libc), 1);
    // The loader may place libc below or above this binary, so either order passes.
    EXPECT_TRUE(libc.end <= range.start || libc.start >= range.end);
}

TEST(LoadedRange, AnUnmappedAddressHasNoRange) {
    // The preset values show that a failed lookup leaves the caller's range as it was.
    LoadedRange range{1, 2};
    EXPECT_EQ(loaded_range_of(reinterpret_cast<const void*>(uintptr_t{16}), &range), 0);
    EXPECT_EQ(range.start, 1u);
}

TEST(LoadedRange, ContainsIsHalfOpenAndRefusesAnEmptyRange) {
    const LoadedRange range{0x1000, 0x2000};
    struct Case {
        uintptr_t address;
        int inside;
    } cases[] = {{0xfff, 0}, {0x1000, 1}, {0x1fff, 1}, {0x2000, 0}};
    for (const Case& c : cases) EXPECT_EQ(loaded_range_contains(&range, c.address), c.inside) << c.address;
    const LoadedRange empty{0, 0};
    EXPECT_EQ(loaded_range_contains(&empty, 0), 0);
    EXPECT_EQ(loaded_range_contains(nullptr, 0x1000), 0);
}

}  // namespace
