/*
 * Checks the text that records recent calls, the host taken from a URL, and the three-character
 * function category. The trace holds a letter and a bar per call and grows from the end of a fixed
 * area towards its front, so the newest call comes first. A trace must be initialised before
 * pushes count; after that, pushes, ticks and marks act on the same area. The tests use traces of
 * their own, except one for the process-wide trace. The category tests decode hand-made records
 * and texts with no rules loaded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/call_trace.h"
#include "formats/rules_v2_layout.h"

namespace {

// Copies the text, because later pushes and marks change the area that the returned pointer leads
// into.
std::string text_of(const CallTrace& t) {
    return call_trace_text_of(&t);
}

TEST(CallTrace, FreshTraceIsAnEmptyTextNeverNull) {
    CallTrace t;
    call_trace_init_buffer(&t, sizeof t, 0);
    ASSERT_NE(call_trace_text_of(&t), nullptr);
    EXPECT_STREQ(call_trace_text_of(&t), "");
    EXPECT_EQ(call_trace_length_of(&t), 0u);
    // The size passed in covers the whole struct with its header fields, so the capacity of the
    // area comes out smaller.
    EXPECT_EQ(t.capacity, 4048u);
    EXPECT_EQ(call_trace_text_of(&t), &t.area[4047]);  // terminator in the area's last byte
}

TEST(CallTrace, TraceNeverBegunScansAsEmptyText) {
    // The process trace before the first request start: Hyperscan refuses a null text.
    CallTrace zeroed{};
    ASSERT_NE(call_trace_text_of(&zeroed), nullptr);
    EXPECT_STREQ(call_trace_text_of(&zeroed), "");
    EXPECT_EQ(call_trace_length_of(&zeroed), 0u);
    call_trace_push_to(&zeroed, 'f');  // ignored, nothing written outside the area
    EXPECT_STREQ(call_trace_text_of(&zeroed), "");
}

// Each entry takes two characters, so three pushes give a length of 6.
TEST(CallTrace, NewestFirstWithSeparators) {
    CallTrace t;
    call_trace_init_buffer(&t, sizeof t, 0);
    call_trace_push_to(&t, 'a');
    call_trace_push_to(&t, 'b');
    call_trace_push_to(&t, 'b');  // limit 0: every repeat is added
    EXPECT_EQ(text_of(t), "b|b|a|");
    EXPECT_EQ(call_trace_length_of(&t), 6u);
    EXPECT_EQ(t.entry_count, 3u);
}

TEST(CallTrace, RepeatOfNewestLetterWaitsForTicks) {
    // With a limit of 2, the tick count goes 0, 1, back to 0 at the refused push, then 2, where
    // the repeat is accepted. The g needs no ticks because it differs from the newest letter.
    CallTrace t;
    call_trace_init_buffer(&t, sizeof t, 2);
    call_trace_push_to(&t, 'f');
    call_trace_push_to(&t, 'f');
    EXPECT_EQ(text_of(t), "f|");
    call_trace_tick_of(&t);
    call_trace_push_to(&t, 'f');  // one tick only; the suppressed repeat resets the ticks
    EXPECT_EQ(text_of(t), "f|");
    call_trace_tick_of(&t);
    call_trace_tick_of(&t);
    call_trace_push_to(&t, 'f');
    EXPECT_EQ(text_of(t), "f|f|");
    call_trace_push_to(&t, 'g');  // another letter is always added
    EXPECT_EQ(text_of(t), "g|f|f|");
}

// Marking turns the newest letter into upper case. The next f is compared with F, so it is added
// at once although the limit is 5 and no tick has passed.
TEST(CallTrace, MarkedNewestLetterIsNoRepeat) {
    CallTrace t;
    call_trace_init_buffer(&t, sizeof t, 5);
    call_trace_push_to(&t, 'f');
    call_trace_mark_newest_of(&t);
    EXPECT_EQ(text_of(t), "F|");
    call_trace_push_to(&t, 'f');
    EXPECT_EQ(text_of(t), "f|F|");
}

// In an empty trace the terminator stands where the newest letter would be, and it must stay as it
// is.
TEST(CallTrace, MarkOnEmptyTraceChangesNothing) {
    CallTrace t;
    call_trace_init_buffer(&t, sizeof t, 0);
    call_trace_mark_newest_of(&t);
    EXPECT_STREQ(call_trace_text_of(&t), "");
    EXPECT_EQ(call_trace_length_of(&t), 0u);
}

TEST(CallTrace, EntryCapDropsOldestAndSurvivesManyMoves) {
    CallTrace t;
    call_trace_init_buffer(&t, sizeof t, 0);
    call_trace_push_to(&t, 'z');  // the oldest letter, dropped by the 513th push
    // The filler uses a, b and c alone, so the first z is the sole one, and its absence later
    // proves that the oldest entry went.
    for (int i = 0; i < 511; ++i) call_trace_push_to(&t, static_cast<char>('a' + i % 3));
    ASSERT_EQ(t.entry_count, 512u);
    EXPECT_EQ(text_of(t).back(), '|');
    EXPECT_EQ(text_of(t)[text_of(t).size() - 2], 'z');
    call_trace_push_to(&t, 'q');
    EXPECT_EQ(t.entry_count, 512u);
    // 512 entries of two characters make 1024, the longest the text can get.
    EXPECT_EQ(call_trace_length_of(&t), 1024u);
    EXPECT_EQ(text_of(t).find('z'), std::string::npos);
    EXPECT_EQ(text_of(t).substr(0, 2), "q|");

    // 5000 pushes write 10000 bytes, more than the area's 4048, so the text has to be moved back
    // towards the end several times. Each move must keep the newest 512 entries whole.
    for (int i = 0; i < 5000; ++i) call_trace_push_to(&t, static_cast<char>('a' + i % 26));
    std::string s = text_of(t);
    ASSERT_EQ(s.size(), 1024u);
    EXPECT_EQ(call_trace_length_of(&t), 1024u);
    // Letters sit at even offsets and bars at odd ones, so a move or drop by an odd number of
    // bytes would show here.
    for (size_t i = 0; i < s.size(); i += 2) {
        ASSERT_TRUE(s[i] >= 'a' && s[i] <= 'z') << i;
        ASSERT_EQ(s[i + 1], '|') << i;
    }
    // The last push had i = 4999, and 4999 % 26 is 7, so the text starts with h.
    EXPECT_EQ(s[0], static_cast<char>('a' + 4999 % 26));
    const char* text = call_trace_text_of(&t);
    EXPECT_GE(text, t.area);
    // The text's end is its terminator, which may sit no further than the last byte of the area.
    EXPECT_LE(text + s.size(), t.area + t.capacity - 1);
}

TEST(CallTrace, ProcessTraceBeginsEmpty) {
    call_trace_begin(0);
    call_trace_push('x');
    EXPECT_STREQ(call_trace_text(), "x|");
    call_trace_begin(0);
    EXPECT_STREQ(call_trace_text(), "");
    EXPECT_EQ(call_trace_length(), 0u);
}

struct HostCase {
    const char* text;
    const char* host;
};

class UrlHostOf : public ::testing::TestWithParam<HostCase> {};

TEST_P(UrlHostOf, ExtractsHost) {
    char out[256];
    url_host_of(GetParam().text, out, sizeof out);
    EXPECT_STREQ(out, GetParam().host) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlHostOf,
                         ::testing::Values(HostCase{"", ""}, HostCase{"abc", "abc"}, HostCase{"a:/", "a:/"},
                                           HostCase{"https://www.example.com:8080/path?q=1", "example.com"},
                                           HostCase{"http://Example.COM/x", "Example.COM"},
                                           HostCase{"evil.example/x.php", "evil.example"},
                                           HostCase{"host.example:25", "host.example"},
                                           HostCase{"ftp://ab", "ab"}, HostCase{"ftp://abc", "abc"},
                                           HostCase{"http://WWW.caps.org", "WWW.caps.org"},
                                           HostCase{"www.example.org", "example.org"},
                                           HostCase{"http://user@host/p", "user@host"}));

TEST(UrlHostOf, CutsToOutputSize) {
    // Five bytes leave room for four characters and the terminator, hence long from longhostname.
    char out[5];
    url_host_of("http://longhostname/", out, sizeof out);
    EXPECT_STREQ(out, "long");
}

TEST(FunctionCategory, BuiltFromRulesV2Record) {
    uint8_t record[RULES_V2_FN_FIXED_SIZE + 16] = {};
    record[RULES_V2_FN_LETTER] = 'e';
    // Zero extra bits give 0 as second character, other values give d. The third starts at '0',
    // which is 0x30, and gains 0x10 each for bit 0 and bit 3: 0x1 or 0x8 give 0x40, 0x9 gives
    // 0x50, and 0x4 adds nothing. Bit 15, 0x8000, is reported separately as flag15.
    struct {
        uint64_t extra;
        char expect[3];
        int flag15;
    } cases[] = {
        {0, {'e', '0', '0'}, 0},    {1, {'e', 'd', 0x40}, 0},     {0x8, {'e', 'd', 0x40}, 0},
        {0x9, {'e', 'd', 0x50}, 0}, {0x8000, {'e', 'd', '0'}, 1}, {0x4, {'e', 'd', '0'}, 0},
    };
    for (const auto& c : cases) {
        // Copied bytewise because the record is a plain byte array with no promised alignment for
        // a 64-bit value.
        std::memcpy(record + RULES_V2_FN_EXTRA, &c.extra, 8);
        char out[3];
        rules_v2_func_category(record, out);
        // The category has no terminator, so both sides are built with an explicit length of 3.
        EXPECT_EQ(std::string(out, 3), std::string(c.expect, 3)) << c.extra;
        EXPECT_EQ(rules_v2_func_flag15(record), c.flag15) << c.extra;
    }
    EXPECT_EQ(rules_v2_func_flag15(nullptr), 0);
}

TEST(FunctionCategory, FlagsAndMarkingWithoutOlderStorage) {
    // The flags are the distance of the third character from '0': '5' gives 5, and '?', which is
    // 0x3f, gives 0x3f - 0x30 = 15.
    EXPECT_EQ(rules_func_category_flags("as5"), 5);
    EXPECT_EQ(rules_func_category_flags("ad?"), 15);
    char out[3];
    EXPECT_EQ(rules_func_category("exec", out), nullptr);  // nothing loaded
    char letter = 'e';
    rules_mark_trace_letter(&letter, 6);  // both tests are false without a storage
    EXPECT_EQ(letter, 'e');
}

}  // namespace
