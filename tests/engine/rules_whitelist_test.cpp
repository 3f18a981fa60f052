/*
 * Loads whitelist files of API versions 3 and 4 and of an unknown version, then checks the printed
 * text, the map and which rule ids are suppressed. A load fills the caller's StrMap with script
 * names whose values hold the address of an id list in the read buffer. The version, the global
 * list and the current script's entry are reached without a map, so they are shared state that can
 * outlast a test. Another load reuses the buffer, so entry addresses must not be kept across it.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "engine/current_script.h"
#include "engine/rules_whitelist.h"
#include "tests/engine/ruleload_test_support.h"

namespace {

std::string whitelist_fixture(const std::string& name) {
    return fixture_path("whitelist/" + name);
}

std::string read_text(const std::string& path) {
    std::vector<uint8_t> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

// Prints `path` into a memory file and returns the text.
std::string printout(StrMap* map, const std::string& path) {
    int fd = memfd_create("whitelist", 0);
    print_rules_whitelist(map, path.c_str(), fd);
    // The descriptor starts at offset 0, so its position after printing is the number of bytes
    // written. pread then reads from the start without a seek back.
    off_t size = lseek(fd, 0, SEEK_CUR);
    std::string out(static_cast<size_t>(size), '\0');
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    close(fd);
    return out;
}

// Entry addresses can differ from run to run, so [0x7f12ab] becomes [ADDR] before the text is
// compared with the stored YAML.
std::string without_addresses(const std::string& s) {
    return std::regex_replace(s, std::regex(R"(\[0x[0-9a-f]+\])"), "[ADDR]");
}

class WhitelistPrintout : public ::testing::TestWithParam<const char*> {
  protected:
    StrMap map{};
    void TearDown() override { rules_whitelist_free(&map); }
};

TEST_P(WhitelistPrintout, MatchesExpectedYamlByteForByte) {
    std::string name = GetParam();
    std::string out = printout(&map, whitelist_fixture(name + ".bin"));
    EXPECT_EQ(without_addresses(out), read_text(whitelist_fixture(name + ".yaml")));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WhitelistPrintout,
                         ::testing::Values("v3_global_and_paths", "v3_unterminated_name", "v3_bad_length",
                                           "v4_mixed_truncated_tail", "v4_unterminated_name",
                                           "v4_count_byte_last", "unknown_version"));

class Whitelist : public ::testing::Test {
  protected:
    StrMap map{};
    void TearDown() override {
        rules_whitelist_free(&map);
        rules_whitelist_buffer_reset();
    }
    // The map's value is not the id list but eight bytes holding its address, copied out with
    // memcpy so that the value's alignment does not matter. Null means the name is not in the map.
    const void* entry(const char* name) {
        const void* value = strmap_get(&map, name);
        if (value == nullptr) return nullptr;
        uint64_t address;
        std::memcpy(&address, value, sizeof address);
        return reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
    }
};

TEST_F(Whitelist, Api3GlobalListAndPerPathEntries) {
    std::string out = printout(&map, whitelist_fixture("v3_global_and_paths.bin"));
    EXPECT_EQ(rules_whitelist_api_version(), 3u);
    ASSERT_NE(rules_whitelist_global(), nullptr);
    const void* a = entry("/var/www/a.php");
    ASSERT_NE(a, nullptr);
    // The printed address is the entry's address in the read buffer.
    char printed[64];
    std::snprintf(printed, sizeof printed, "[%p]", a);
    EXPECT_NE(out.find(printed), std::string::npos);
    // Sorted descending as unsigned values.
    uint32_t ids[3];
    std::memcpy(ids, a, sizeof ids);
    // As a signed 32-bit value 4000000000 would be negative and sort last, so finding it first
    // proves the unsigned order.
    EXPECT_EQ(ids[0], 4000000000u);
    EXPECT_EQ(ids[1], 7u);
    EXPECT_EQ(ids[2], 3u);
    // The second empty-name record goes into the map under the empty name.
    EXPECT_NE(entry(""), nullptr);

    // An id counts when the entry or the global list has it. The entry a holds 4000000000, 7 and
    // 3, so 5 is found through the global 9 and 5, and 8 is in neither. With a null entry the
    // global list decides alone.
    struct {
        const void* entry;
        uint32_t id;
        int expected;
    } cases[] = {
        {nullptr, 5, 1}, {nullptr, 9, 1},
        {nullptr, 7, 0},  // global list 9, 5
        {a, 7, 1},       {a, 4000000000u, 1},
        {a, 3, 1},       {a, 8, 0},
        {a, 5, 1},       {entry("/var/www/all.php"), 123456, 1},  // all ids 0: every rule
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules_whitelist_entry_has_id(c.entry, c.id), c.expected) << c.id;
    }
}

// A count of 0 and a count of 1 with id 0 mean opposite things here: the first adds nothing to the
// global list, the second covers every rule id.
TEST_F(Whitelist, Api4CountsAndZeroIds) {
    printout(&map, whitelist_fixture("v4_mixed_truncated_tail.bin"));
    EXPECT_EQ(rules_whitelist_api_version(), 4u);
    const void* p = entry("/p.php");
    const void* none = entry("/none.php");
    const void* q = entry("/q.php");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(none, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(entry("/r.php"), nullptr);                   // truncated record: reading ended there
    EXPECT_EQ(rules_whitelist_entry_has_id(p, 99999), 1);  // count 1, id 0: everything
    EXPECT_EQ(rules_whitelist_entry_has_id(none, 3), 0);   // count 0 suppresses nothing
    EXPECT_EQ(rules_whitelist_entry_has_id(none, 10), 1);  // ... but the global list does
    EXPECT_EQ(rules_whitelist_entry_has_id(q, 4000000000u), 1);
    EXPECT_EQ(rules_whitelist_entry_has_id(q, 7), 1);
    EXPECT_EQ(rules_whitelist_entry_has_id(q, 5), 0);
    EXPECT_EQ(rules_whitelist_entry_has_id(nullptr, 20), 1);
}

TEST_F(Whitelist, Api3NameWithoutTerminatorIsSkipped) {
    printout(&map, whitelist_fixture("v3_unterminated_name.bin"));
    EXPECT_EQ(map.entry_count, 1u);
    EXPECT_NE(entry("/x.php"), nullptr);
}

// A good file is loaded first so that leftovers would show: its global list holds 5, and after the
// unknown version that id must no longer be found.
TEST_F(Whitelist, UnknownVersionSuppressesNothing) {
    printout(&map, whitelist_fixture("v3_global_and_paths.bin"));
    rules_whitelist_free(&map);
    printout(&map, whitelist_fixture("unknown_version.bin"));
    EXPECT_EQ(rules_whitelist_api_version(), 9u);
    EXPECT_EQ(map.entry_count, 0u);
    EXPECT_EQ(rules_whitelist_entry_has_id(nullptr, 5), 0);
}

TEST_F(Whitelist, MissingFileReadsNothingAndPrintsNothing) {
    EXPECT_EQ(printout(&map, "/nonexistent/rules_whitelist"), "");
    EXPECT_EQ(map.entry_count, 0u);
    EXPECT_EQ(rules_whitelist_global(), nullptr);
}

TEST_F(Whitelist, CurrentEntryIsClearedWhenItsListIsFreedOrReplaced) {
    rules_whitelist_load(&map, whitelist_fixture("v3_global_and_paths.bin").c_str());
    rules_set_current_script("/var/www/a.php", &map, 1);
    ASSERT_NE(rules_current_whitelist(), nullptr);
    EXPECT_EQ(rules_whitelist_has_id(7), 1);
    rules_whitelist_free(&map);
    EXPECT_EQ(rules_current_whitelist(), nullptr);
    EXPECT_EQ(rules_whitelist_has_id(7), 0);

    rules_whitelist_load(&map, whitelist_fixture("v3_global_and_paths.bin").c_str());
    rules_set_current_script("/var/www/a.php", &map, 1);
    ASSERT_NE(rules_current_whitelist(), nullptr);
    // The load goes into a different map, yet the current entry has to be dropped too, because it
    // points into the buffer that both loads use.
    StrMap other{};
    rules_whitelist_load(&other, whitelist_fixture("v4_unterminated_name.bin").c_str());
    // The buffer now holds another file: the old entry must not be read as a list.
    EXPECT_EQ(rules_current_whitelist(), nullptr);
    rules_whitelist_free(&other);
    // The current script is not part of the fixture, so it is reset here for the tests that
    // follow.
    rules_set_current_script(nullptr, nullptr, 1);
}

TEST_F(Whitelist, LargeFileUsesHeapBuffer) {
    TempDataDir dir;
    std::vector<uint8_t> big = read_bytes(whitelist_fixture("v3_global_and_paths.bin"));
    // Records are 4228 bytes each after the first 4 bytes, so this copies the second one, bytes
    // 4232 to 8459. Appending it until the size reaches the static buffer's size plus 4228 gives a
    // file that buffer cannot hold.
    std::vector<uint8_t> record(big.begin() + 4 + 4228, big.begin() + 4 + 2 * 4228);
    while (big.size() < kRulesWhitelistStaticBufferSize + 4228)
        big.insert(big.end(), record.begin(), record.end());
    write_bytes(dir.file("rules_whitelist"), big);
    rules_whitelist_load(&map, dir.file("rules_whitelist").c_str());
    const void* a = entry("/var/www/a.php");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(rules_whitelist_entry_has_id(a, 3), 1);
}

// 1 places the first argument after the second, so 3 goes behind 7. A signed comparison would turn
// the 4000000000 case around.
TEST(WhitelistCompare, DescendingUnsigned) {
    EXPECT_EQ(rules_whitelist_compare(3, 7), 1);
    EXPECT_EQ(rules_whitelist_compare(4000000000u, 7), -1);
    EXPECT_EQ(rules_whitelist_compare(7, 7), 0);
}

}  // namespace
