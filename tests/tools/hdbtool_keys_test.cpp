// hdbtool's key texts, list specs and key set.
#include <gtest/gtest.h>

#include <string>

#include "tools/hdbtool/hdbtool_keys.h"

namespace {

// Checks hdbtool's parsers and key set against fixed texts and records. Key lines run as a table,
// where a row gives a text, whether it must parse and the record expected if it does. The list
// spec and set tests call the functions directly, and the set test also pins the hash value of one
// key whose words all differ.
struct KeyCase {
    const char* text;
    bool is_key;
    hdb_record_t want;
};

TEST(HdbtoolKeys, ParseKeyLine) {
    // The preset ver, deep and flags are nonzero and differ from each other, so a row shows which
    // fields its text set: 1a2b,5 changes deep to 5 and keeps 3 and 9.
    const hdb_record_t defaults{0, 3, 12, 9};
    const KeyCase cases[] = {
        {"1a2b", true, {0x1a2b, 3, 12, 9}},
        {"1a2b\n", true, {0x1a2b, 3, 12, 9}},
        {"1a2b,5", true, {0x1a2b, 3, 5, 9}},
        {"1A2B,5\n", true, {0x1a2b, 3, 5, 9}},
        {"ffffffffffffffff", true, {0xffffffffffffffffull, 3, 12, 9}},
        {"1:7:abc", true, {0xabc, 1, 7, 9}},
        {"1:7:abc,4", true, {0xabc, 1, 7, 4}},
        {"1:7:abc,0", true, {0xabc, 1, 7, 9}},
        {"0", false, {}},
        {"zz", false, {}},
        {"", false, {}},
        {"-5", false, {}},
        {"10000000000000000", false, {}},
        {"1a2b,70000", false, {}},
        {"70000:1:abc", false, {}},
        {"1:70000:abc", false, {}},
        {"1:2:0", false, {}},
        {"1:2", false, {}},
        {"1::abc", false, {}},
        {"x:2:abc", false, {}},
        {"1:2:abc,4294967296", false, {}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.text);
        hdb_record_t r = defaults;
        EXPECT_EQ(parse_key_line(c.text, &r), c.is_key);
        if (c.is_key) {
            EXPECT_EQ(r.hash, c.want.hash);
            EXPECT_EQ(r.ver, c.want.ver);
            EXPECT_EQ(r.deep, c.want.deep);
            EXPECT_EQ(r.flags, c.want.flags);
        } else {
            EXPECT_EQ(r.hash, 0u) << "a refused text leaves the record alone";
        }
    }
}

TEST(HdbtoolKeys, ParseListSpec) {
    uint16_t ver = 0;
    uint32_t flags = 0;
    char path[4096];
    ASSERT_TRUE(parse_list_spec("1:4:/tmp/list with blank.txt", &ver, &flags, path, sizeof path));
    EXPECT_EQ(ver, 1);
    EXPECT_EQ(flags, 4u);
    EXPECT_STREQ(path, "/tmp/list with blank.txt");
    // Only the first two colons split a spec, so the file name may hold colons itself.
    ASSERT_TRUE(parse_list_spec("0:1:a:b", &ver, &flags, path, sizeof path));
    EXPECT_STREQ(path, "a:b");

    for (const char* bad :
         {"1:0:file", "1:4:", "1:4", "70000:1:f", "1:4294967296:f", "x:1:f", "", ":1:f", "1:-1:f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_list_spec(bad, &ver, &flags, path, sizeof path));
    }

    // A path longer than the field keeps 4,095 characters and its terminator.
    std::string spec = "1:1:" + std::string(5000, 'p');
    // The last byte starts as a nonzero mark, so the size check below depends on the call writing
    // the terminator there.
    path[4095] = 'x';
    ASSERT_TRUE(parse_list_spec(spec.c_str(), &ver, &flags, path, sizeof path));
    EXPECT_EQ(std::string(path).size(), 4095u);
}

TEST(HdbtoolKeys, SetMergesFlagsOfTheSameKey) {
    GHashTable* set = key_set_new();
    hdb_record_t a{0x1a2b, 0, 12, 1}, again{0x1a2b, 0, 12, 4}, other_ver{0x1a2b, 1, 12, 2};
    key_set_add(set, &a);
    key_set_add(set, &again);
    key_set_add(set, &other_ver);
    size_t n = 0;
    hdb_record_t** arr = key_set_array(set, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(arr[2], nullptr);
    // The set's iteration order is not fixed, so a record is recognised by its ver: 1 | 4 gives 5
    // for ver 0, while ver 1 keeps its 2.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(arr[i]->flags, arr[i]->ver == 0 ? 5u : 2u);
    // The array only borrows the records; destroying the set frees them.
    g_free(arr);
    g_hash_table_destroy(set);
    // The three little-endian words of the key 55667788 11223344 000C0001, XORed by hand.
    hdb_record_t spread{0x1122334455667788ull, 1, 12, 0};
    EXPECT_EQ(key_hash(&spread), 0x444844CDu);
}

}  // namespace
