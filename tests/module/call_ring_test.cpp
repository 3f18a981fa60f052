// The call ring and the call-chain hash: entries newest first over the last twelve
// calls, element hashes cached, and the texts that events carry. Expected hashes are
// worked out with xxHash directly, step by step.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "module/call_ring.h"

namespace {

uint64_t element(const char* class_name, const char* name, size_t name_length) {
    uint64_t seed = class_name[0] != '\0' ? XXH3_64bits_withSeed(class_name, strlen(class_name) + 1, 0) : 0;
    uint64_t e = XXH3_64bits_withSeed(name, name_length, seed);
    return e == 0 ? 1 : e;
}

uint64_t step(uint64_t h, uint64_t args, uint64_t e) {
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(args >> (8 * i));
        bytes[8 + i] = static_cast<unsigned char>(e >> (8 * i));
    }
    uint64_t next = XXH3_64bits_withSeed(bytes, 16, h);
    return next == 0 ? 1 : next;
}

std::string hex(uint64_t v) {
    char buf[17];
    snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return v == 0 ? "" : buf;
}

class CallRingTest : public ::testing::Test {
  protected:
    void SetUp() override { call_ring_clear(&ring); }
    CallRing ring{};
    FlowTexts texts{};
};

}  // namespace

TEST_F(CallRingTest, EmptyRingHashesToZero) {
    EXPECT_EQ(call_chain_hash(&ring, &texts), 0u);
    EXPECT_STREQ(texts.hash_list, "");
    EXPECT_STREQ(texts.names, "");
    EXPECT_STREQ(texts.final_hash, "");
}

TEST_F(CallRingTest, ChainsNewestFirstWithTexts) {
    uint64_t cache = 0;
    ring_push(&ring, kRingKindInternal, 2, "fopen", 5, "", 0, &cache);
    ring_push(&ring, kRingKindPseudo, 1, "@eval", 6, nullptr, 0, nullptr);
    ring_push_copied(&ring, kRingKindUser, 1, "run", 3, "Task", 4, nullptr);

    uint64_t h1 = step(0, 1, element("Task", "run", 3));
    uint64_t h2 = step(h1, 1, element("", "@eval", 6));  // the terminator counts
    uint64_t h3 = step(h2, 2, element("", "fopen", 5));
    EXPECT_EQ(call_chain_hash(&ring, &texts), h3);
    EXPECT_EQ(texts.hash_list, hex(h1) + "," + hex(h2) + "," + hex(h3));
    EXPECT_STREQ(texts.names, "u:Task::run,c:@eval,i:fopen");
    EXPECT_EQ(texts.final_hash, hex(h3));
    EXPECT_EQ(cache, element("", "fopen", 5)) << "the element hash is kept for the next call";

    FlowInfo flow;
    flow_info_fill(&flow, &ring, &texts, 1);
    EXPECT_EQ(flow.count, 3);
    EXPECT_EQ(flow.user_calls, 1);
}

TEST_F(CallRingTest, ThirteenthCallOverwritesTheOldest) {
    for (int i = 0; i < 13; ++i) {
        std::string name = "f" + std::to_string(i);
        ring_push_copied(&ring, kRingKindInternal, 0, name.c_str(), name.size(), nullptr, 0, nullptr);
    }
    EXPECT_EQ(ring.count, kCallRingSize);
    call_chain_hash(&ring, &texts);
    EXPECT_STREQ(texts.names, "i:f12,i:f11,i:f10,i:f9,i:f8,i:f7,i:f6,i:f5,i:f4,i:f3,i:f2,i:f1");
}

TEST_F(CallRingTest, ArgumentCountChangesTheChain) {
    ring_push(&ring, kRingKindInternal, 1, "system", 6, nullptr, 0, nullptr);
    uint64_t one = call_chain_hash(&ring, nullptr);
    call_ring_clear(&ring);
    ring_push(&ring, kRingKindInternal, 2, "system", 6, nullptr, 0, nullptr);
    EXPECT_NE(call_chain_hash(&ring, nullptr), one);
}

TEST_F(CallRingTest, CachedHashStaysUntilTheNextPush) {
    ring_push(&ring, kRingKindInternal, 1, "exec", 4, nullptr, 0, nullptr);
    uint64_t first = call_chain_hash(&ring, &texts);
    EXPECT_EQ(ring.cached_hash, first);
    ring_push(&ring, kRingKindInternal, 1, "exec", 4, nullptr, 0, nullptr);
    EXPECT_EQ(ring.cached_hash, 0u);
    EXPECT_NE(call_chain_hash(&ring, &texts), first);
}

// Used to return the hash cached by a call without texts (the write guard's open) and
// leave the texts of an earlier chain: an event then carried another event's names.
TEST_F(CallRingTest, TextsFollowTheRingWhenTheHashIsCached) {
    ring_push(&ring, kRingKindInternal, 2, "file_put_contents", 17, nullptr, 0, nullptr);
    call_chain_hash(&ring, &texts);
    ring_push(&ring, kRingKindInternal, 2, "fopen", 5, nullptr, 0, nullptr);
    uint64_t hash = call_chain_hash(&ring, nullptr);
    uint64_t h1 = step(0, 2, element("", "fopen", 5));
    uint64_t h2 = step(h1, 2, element("", "file_put_contents", 17));
    EXPECT_EQ(hash, h2);
    EXPECT_EQ(call_chain_hash(&ring, &texts), h2);
    EXPECT_STREQ(texts.names, "i:fopen,i:file_put_contents");
    EXPECT_EQ(texts.hash_list, hex(h1) + "," + hex(h2));
    EXPECT_EQ(texts.final_hash, hex(h2));
}

TEST_F(CallRingTest, LongNamesAreCutWhenCopied) {
    std::string name(300, 'n');
    CallRingEntry* entry =
        ring_push_copied(&ring, kRingKindUser, 0, name.c_str(), name.size(), nullptr, 0, nullptr);
    EXPECT_EQ(entry->name_length, 255u);
    EXPECT_EQ(strlen(entry->name), 255u);
}

// Stands in for an engine function: an entry that names it reads these texts when hashed.
struct NamedObject {
    const char* name;
    const char* class_name;  // may be null
    int reads;
};

void named_object_texts(const void* object, RingTexts* out) {
    auto* named = static_cast<NamedObject*>(const_cast<void*>(object));
    ++named->reads;
    out->name = named->name;
    out->name_length = named->name != nullptr ? strlen(named->name) : 0;
    out->class_name = named->class_name;
    out->class_length = named->class_name != nullptr ? strlen(named->class_name) : 0;
}

// An entry that names its object must hash and read exactly as one pushed with its texts,
// or every calibrated chain hash in the hash database would stop matching.
TEST_F(CallRingTest, EntryNamingItsObjectHashesAsItsTexts) {
    struct Case {
        char kind;
        uint32_t args;
        const char* name;
        const char* class_name;
    };
    const Case cases[] = {
        {kRingKindInternal, 2, "fopen", nullptr},     {kRingKindUser, 1, "run", "Task"},
        {kRingKindInternal, 0, "format", "DateTime"}, {kRingKindUser, 3, "handler", ""},
        {kRingKindInternal, 1, nullptr, nullptr},
    };
    std::vector<NamedObject> objects;
    for (const Case& c : cases) objects.push_back({c.name, c.class_name, 0});
    CallRing by_texts{};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ring_push_object(&ring, c.kind, c.args, &objects[i], named_object_texts, nullptr);
        ring_push(&by_texts, c.kind, c.args, c.name, c.name != nullptr ? strlen(c.name) : 0, c.class_name,
                  c.class_name != nullptr ? strlen(c.class_name) : 0, nullptr);
    }
    FlowTexts expected{};
    uint64_t hash = call_chain_hash(&by_texts, &expected);
    EXPECT_EQ(call_chain_hash(&ring, &texts), hash);
    EXPECT_STREQ(texts.names, expected.names);
    EXPECT_STREQ(texts.names, "i:,u:handler,i:DateTime::format,u:Task::run,i:fopen");
    EXPECT_STREQ(texts.hash_list, expected.hash_list);
}

// The per-call cost stays a few stores: texts are read when a chain is hashed, and not
// at all for an entry whose element hash is cached and whose names are not asked for.
TEST_F(CallRingTest, EntryNamingItsObjectReadsItsTextsOnlyWhenHashed) {
    NamedObject object{"strlen", nullptr, 0};
    uint64_t cache = 0;
    for (int i = 0; i < 5; ++i)
        ring_push_object(&ring, kRingKindInternal, 1, &object, named_object_texts, &cache);
    EXPECT_EQ(object.reads, 0);
    call_chain_hash(&ring, nullptr);
    EXPECT_EQ(cache, element("", "strlen", 6));
    int after_first = object.reads;
    EXPECT_GE(after_first, 1);
    ring_push_object(&ring, kRingKindInternal, 1, &object, named_object_texts, &cache);
    call_chain_hash(&ring, nullptr);
    EXPECT_EQ(object.reads, after_first) << "a cached element hash needs no texts";
    ring_push_object(&ring, kRingKindInternal, 1, &object, named_object_texts, &cache);
    call_chain_hash(&ring, &texts);
    EXPECT_GT(object.reads, after_first) << "the names text reads them";
}

// The entry of every observed user call writes only its function and argument count: it
// must hash, count and read as a user entry with the function's texts, wherever the ring
// stands, and a hash computed before it must not be reused after it.
TEST_F(CallRingTest, FunctionEntriesHashAsUserEntriesWithTheirTexts) {
    call_ring_set_function_texts(named_object_texts);
    NamedObject functions[] = {{"render", "View", 0}, {"main_loop", nullptr, 0}, {"handler", "", 0}};
    CallRing by_texts{};
    for (int i = 0; i < 40; ++i) {
        if (i % 3 == 2) {
            std::string name = "f" + std::to_string(i);
            ring_push_copied(&ring, kRingKindInternal, 1, name.c_str(), name.size(), nullptr, 0, nullptr);
            ring_push_copied(&by_texts, kRingKindInternal, 1, name.c_str(), name.size(), nullptr, 0, nullptr);
        } else {
            const NamedObject& f = functions[(i / 3) % 3];
            uint32_t args = static_cast<uint32_t>(i % 5);
            ring_push_function(&ring, args, &f);
            ring_push_copied(&by_texts, kRingKindUser, args, f.name, strlen(f.name), f.class_name,
                             f.class_name != nullptr ? strlen(f.class_name) : 0, nullptr);
        }
        FlowTexts expected{};
        uint64_t hash = call_chain_hash(&by_texts, &expected);
        ASSERT_EQ(call_chain_hash(&ring, &texts), hash) << "after push " << i;
        ASSERT_STREQ(texts.names, expected.names) << "after push " << i;
        ASSERT_STREQ(texts.hash_list, expected.hash_list) << "after push " << i;
        FlowInfo flow;
        flow_info_fill(&flow, &ring, &texts, 0);
        ASSERT_EQ(flow.count, i + 1 < kCallRingSize ? i + 1 : kCallRingSize);
    }
    EXPECT_EQ(std::string(texts.names).substr(0, 44), "u:main_loop,i:f38,u:View::render,u:View::ren");
}

// Stands in for a hook record: its texts and its element-hash cache.
struct NamedRecord {
    NamedObject named;
    uint64_t cache;
};

void named_record_texts(const void* object, RingTexts* out) {
    named_object_texts(&static_cast<const NamedRecord*>(object)->named, out);
}

uint64_t* named_record_cache(const void* object) {
    return &static_cast<NamedRecord*>(const_cast<void*>(object))->cache;
}

// A bound function's entry writes only its record and argument count: it must hash and
// read as an internal entry with the record's texts and cache, beside every other kind.
TEST_F(CallRingTest, RecordEntriesHashAsInternalEntriesWithTheirCache) {
    call_ring_set_function_texts(named_object_texts);
    call_ring_set_record_reader(named_record_texts, named_record_cache);
    NamedRecord records[] = {{{"fopen", nullptr, 0}, 0}, {{"exec", nullptr, 0}, 0}};
    NamedObject user{"run", "Task", 0};
    uint64_t caches[2] = {0, 0};
    CallRing by_texts{};
    for (int i = 0; i < 20; ++i) {
        uint32_t args = static_cast<uint32_t>(i % 4);
        if (i % 5 == 4) {
            ring_push_function(&ring, args, &user);
            ring_push_copied(&by_texts, kRingKindUser, args, "run", 3, "Task", 4, nullptr);
        } else if (i % 5 == 3) {
            ring_push(&ring, kRingKindPseudo, 1, "@eval", 6, nullptr, 0, nullptr);
            ring_push(&by_texts, kRingKindPseudo, 1, "@eval", 6, nullptr, 0, nullptr);
        } else {
            NamedRecord& r = records[i % 2];
            ring_push_record(&ring, args, &r);
            ring_push(&by_texts, kRingKindInternal, args, r.named.name, strlen(r.named.name), nullptr, 0,
                      &caches[i % 2]);
        }
        FlowTexts expected{};
        uint64_t hash = call_chain_hash(&by_texts, &expected);
        ASSERT_EQ(call_chain_hash(&ring, &texts), hash) << "after push " << i;
        ASSERT_STREQ(texts.names, expected.names) << "after push " << i;
    }
    EXPECT_EQ(std::string(texts.names).substr(0, 34), "u:Task::run,c:@eval,i:exec,i:fopen");
    EXPECT_EQ(records[0].cache, element("", "fopen", 5));
    EXPECT_EQ(records[1].cache, element("", "exec", 4));
    int reads = records[0].named.reads;
    ring_push_record(&ring, 1, &records[0]);
    call_chain_hash(&ring, nullptr);
    EXPECT_EQ(records[0].named.reads, reads) << "a cached element hash needs no texts";
}

// Kept entries copy names that die early; the chain hash must be the one of the whole
// texts, short or cut, and must not change when the original name is overwritten. The
// class text lives on: it is shown whole, as it is hashed (used to be shown cut).
TEST_F(CallRingTest, KeptEntryHashesAsTheWholeTexts) {
    struct Case {
        std::string name;
        std::string class_name;
    };
    const Case cases[] = {
        {"{closure}", ""},
        {"{closure}", "App\\Handler"},
        {std::string(300, 'n'), ""},
        {"{closure}", std::string(400, 'C')},
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        std::string class_name = c.class_name;
        call_ring_clear(&ring);
        ring_push_kept(&ring, kRingKindUser, 2, name.c_str(), name.size(),
                       class_name.empty() ? nullptr : class_name.c_str(), class_name.size());
        name.assign(name.size(), 'z');
        EXPECT_EQ(call_chain_hash(&ring, &texts),
                  step(0, 2, element(c.class_name.c_str(), c.name.c_str(), c.name.size())))
            << c.name.size() << "/" << c.class_name.size();
        std::string shown = c.class_name + (c.class_name.empty() ? "" : "::") + c.name.substr(0, 255);
        EXPECT_EQ(texts.names, "u:" + shown);
    }
}
