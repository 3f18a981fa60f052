// Argument slots, text lists, server variables and the report-string stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/call_args.h"
#include "engine/report_strings.h"
#include "engine/server_vars.h"
#include "engine/text_list.h"

// Declared here because the real-environment test below sets this pointer to null for one
// collection and then puts it back.
extern char** environ;

namespace {

// Copies the texts in link order into strings of their own, so the result stays usable after the
// list is emptied or freed. A text ends at its first zero byte here, and second_text is left out.
std::vector<std::string> list_texts(const TextList* list) {
    std::vector<std::string> out;
    for (const TextListNode* n = list->head; n; n = n->next) out.emplace_back(n->text);
    return out;
}

// The eleventh add is refused with -1 and must leave the ten stored values and the count alone.
// Slot texts carry a letter for their position, so index 9 gives J, the tenth letter, and index
// 10, equal to the count, gives null.
TEST(CallArgs, ElevenWithTenSlots) {
    call_arg_reset();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(call_arg_add("v", 1), 0);
    EXPECT_EQ(call_arg_add("v", 1), -1);
    EXPECT_EQ(call_arg_count(), 10);
    EXPECT_STREQ(call_arg_slot_text(9), "PHPFP_J=v");
    EXPECT_EQ(call_arg_slot_text(10), nullptr);
}

// The cut is not a plain minimum: 1024 bytes are kept whole, but 1025 bytes shrink to 1023, one
// less than the longest value that fits. The reported length has to follow the cut.
TEST(CallArgs, CutAt1024) {
    call_arg_reset();
    std::string exact(1024, 'e');
    std::string longer(1025, 'l');
    ASSERT_EQ(call_arg_add(exact.data(), 1024), 0);
    ASSERT_EQ(call_arg_add(longer.data(), 1025), 0);
    int32_t index = 0, length = 0;
    EXPECT_EQ(std::string(call_arg_get(&index, &length)), exact);
    EXPECT_EQ(length, 1024);
    // The index goes in by address because a lookup past the end writes -1 through it, so it is
    // set afresh before each lookup that expects a value.
    index = 1;
    EXPECT_EQ(std::string(call_arg_get(&index, &length)), std::string(1023, 'l'));
    EXPECT_EQ(length, 1023);
    EXPECT_EQ(std::string(call_arg_slot_text(1)), "PHPFP_B=" + std::string(1023, 'l'));
    EXPECT_EQ(call_arg_slot_text(2), nullptr) << "i = count";
    EXPECT_EQ(call_arg_slot_text(-1), nullptr);
}

TEST(CallArgs, BinaryValueCopiedWholeWithoutStaleBytes) {
    call_arg_reset();
    // Fills the first slot with ten letters so that old bytes lie behind the four-byte value
    // stored there next. Without a terminator written at offset 4, the last check would find an A.
    ASSERT_EQ(call_arg_add("AAAAAAAAAA", 10), 0);
    call_arg_reset();
    const char value[] = {'a', '\0', 'b', 'c'};
    ASSERT_EQ(call_arg_add(value, 4), 0);
    int32_t index = 0, length = 0;
    // The returned length has to be used here, since strlen would stop at the embedded zero and
    // report 1 instead of 4.
    const char* stored = call_arg_get(&index, &length);
    ASSERT_EQ(length, 4);
    EXPECT_EQ(std::string(stored, 4), std::string(value, 4)) << "bytes behind the zero byte kept";
    EXPECT_EQ(stored[4], '\0') << "terminated right after the value, no stale bytes";
}

TEST(CallArgs, WalkAndPastTheEnd) {
    call_arg_reset();
    call_arg_add("one", 3);
    call_arg_add("three", 5);
    std::vector<std::string> seen;
    // An index of 0 yields the first value, not the second. The length starts at -1 so that the 0
    // expected after the loop must have been written by the call that ended the walk.
    int32_t index = 0, length = -1;
    while (const char* v = call_arg_next(&index, &length)) seen.emplace_back(v, length);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(call_arg_next(&index, &length), nullptr);
    EXPECT_EQ(index, -1) << "stays -1";
    // 11 lies beyond the two stored values and the ten slots alike; the direct lookup answers it
    // as the walk does, with null and an index of -1.
    index = 11;
    EXPECT_EQ(call_arg_get(&index, &length), nullptr);
    EXPECT_EQ(index, -1);
}

// The last argument bounds how much of the first text is taken: 2 turns abc into ab, and 2000 is
// lowered to the cap of 1024.
TEST(TextList, AppendCapsAndNumbers) {
    TextList list{};
    std::string big(2000, 'x');
    EXPECT_EQ(textlist_append(&list, big.c_str(), nullptr, 2000), 0);
    EXPECT_EQ(textlist_append(&list, nullptr, "second", 0), 0);
    EXPECT_EQ(textlist_append(&list, "abc", nullptr, 2), 0);
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(strlen(list.head->text), 1024u);
    EXPECT_EQ(list.head->length, 1024);
    // Positions count from 1, so the node after the head holds 2.
    EXPECT_EQ(list.head->next->position, 2);
    // A missing first text is stored as an empty string, while a missing second text stays null,
    // so readers of second_text must test it first.
    EXPECT_STREQ(list.head->next->text, "");
    EXPECT_STREQ(list.head->next->second_text, "second");
    EXPECT_STREQ(list.tail->text, "ab");
    EXPECT_EQ(list.tail->second_text, nullptr);
    // Freeing also clears the header, so no pointer to a released node is left in it.
    textlist_free(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0);
}

// A hit returns the table's own pointer, so these comparisons check addresses, not equal text. One
// more letter or a lower-case first letter must already miss.
TEST(ServerVars, NameLookupKeepsExactlyTheListedNames) {
    for (const char* name : kServerVarNames) {
        EXPECT_EQ(server_var_name_lookup(name, strlen(name)), name);
        std::string longer = std::string(name) + "X";
        EXPECT_EQ(server_var_name_lookup(longer.c_str(), longer.size()), nullptr) << longer;
        std::string lower = name;
        lower[0] = static_cast<char>(tolower(lower[0]));
        EXPECT_EQ(server_var_name_lookup(lower.c_str(), lower.size()), nullptr) << lower;
    }
    EXPECT_EQ(server_var_name_lookup("HTTP_HOS", 8), nullptr);
    EXPECT_EQ(server_var_name_lookup("SCRIPT_FILENAMEXXXXXX", 21), nullptr);
    // Nine bytes of HTTP_HOSTX spell HTTP_HOST, so this hits: the name needs no terminator and
    // nothing behind the given length counts.
    EXPECT_EQ(server_var_name_lookup("HTTP_HOSTX", 9), kServerVarNames[0]) << "length bounds the name";
    // The name ends at the first equals sign, so a value may contain more of them. An entry
    // without one is taken as a bare name.
    EXPECT_EQ(server_var_is_kept("HTTP_HOST=a=b", 13), 1);
    EXPECT_EQ(server_var_is_kept("HTTP_HOST", 9), 1);
    EXPECT_EQ(server_var_is_kept("HTTP_HOSTS=x", 12), 0);
    EXPECT_EQ(server_var_is_kept("PATH=/bin", 9), 0);
}

TEST(ServerVars, CollectFromAnEnvironmentArray) {
    // The entry is 2013 bytes long, 13 for the name and equals sign plus 2000. The cap of 1024
    // covers the whole entry, which leaves 1011 bytes of value.
    std::string big = "QUERY_STRING=" + std::string(2000, 'q');
    std::vector<std::string> env = {"PATH=/bin",
                                    "HTTP_HOST=example.test",
                                    "HTTP_HOSTX=no",
                                    "SERVER_NAME=",
                                    "REQUEST_URI",
                                    "SCRIPT_NAME=a=b",
                                    big};
    std::vector<char*> array;
    // The array points into the strings of env, which must not change or go away while it is in
    // use. The null pushed after them marks the end, because the collector is given no count.
    for (std::string& e : env) array.push_back(e.data());
    array.push_back(nullptr);
    server_vars_collect_from(array.data());
    std::vector<std::string> got = list_texts(server_vars_list());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "HTTP_HOST=example.test");
    EXPECT_EQ(got[1], "SERVER_NAME=");
    EXPECT_EQ(got[2], "REQUEST_URI");
    EXPECT_EQ(got[3], "SCRIPT_NAME=a=b");
    EXPECT_EQ(got[4], big.substr(0, 1024));
    server_vars_append("PHPE_UID=0", 10);
    EXPECT_EQ(server_vars_list()->count, 6);
    server_vars_collect_from(array.data());
    EXPECT_EQ(server_vars_list()->count, 5) << "collect empties the list first";
    server_vars_free();
    EXPECT_EQ(server_vars_list()->count, 0);
}

TEST(ServerVars, ReadEntireFileGrowsPastTheFirstChunk) {
    // A writable array, because mkstemp replaces the X characters in place with the name it
    // picked.
    char path[] = "/tmp/vexa-read-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string data(10000, 'z');
    // A zero byte in the middle makes sure the size comes from the bytes read and not from a
    // string length.
    data[5000] = '\0';
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    char* out = nullptr;
    // The buffer is handed over to the caller, who releases it with free.
    ASSERT_EQ(read_entire_file(path, &out), 10000);
    EXPECT_EQ(std::string(out, 10000), data);
    free(out);
    unlink(path);
    EXPECT_EQ(read_entire_file("/nonexistent/vexa", &out), -1);
}

// Run by the env_i script test: the process starts with exactly the variables it sets,
// 21 kept names and some others; both the environment array and /proc/self/environ
// must yield exactly the 21.
TEST(ServerVarsEnv, ExactlyTheListedNamesFromARealEnvironment) {
    // An ordinary run inherits an unknown environment, so the exact count of 21 could not be
    // expected there.
    if (getenv("VEXA_ENV_I_TEST") == nullptr) GTEST_SKIP() << "run under env -i by the script test";
    auto check = [] {
        std::vector<std::string> got = list_texts(server_vars_list());
        // A failed ASSERT leaves just this lambda, so the lines after check(), such as the
        // cleanup, still run.
        ASSERT_EQ(got.size(), 21u);
        for (int i = 0; i < kServerVarCount; ++i) {
            std::string name = kServerVarNames[i];
            bool found = false;
            // rfind with position 0 is a prefix test. The added equals sign keeps a longer name
            // that begins the same way from counting as this one.
            for (const std::string& g : got) found = found || g.rfind(name + "=", 0) == 0;
            EXPECT_TRUE(found) << name;
        }
    };
    server_vars_collect();
    check();
    char** saved = environ;
    // With no array to read, the second collection has to take its entries from
    // /proc/self/environ. The pointer is restored before anything else runs that may need the
    // environment.
    environ = nullptr;
    server_vars_collect();
    environ = saved;
    check();
    server_vars_free();
}

// The fixed layer holds at most 80 strings and the whole stack 100, which leaves 20 for the
// event's own. Save notes the count of 80, and restore drops back to it, discarding the strings
// pushed since.
TEST(ReportStrings, FixedLayerAndEventLayer) {
    report_strings_clear();
    for (int i = 0; i < 80; ++i) ASSERT_EQ(report_strings_push_fixed("fixed"), 1);
    EXPECT_EQ(report_strings_push_fixed("one more"), -1);
    EXPECT_EQ(report_strings_save(), 80u);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(report_strings_push("own"), 1);
    EXPECT_EQ(report_strings_push("past 100"), -1);
    // Null is ignored with 0 even on a full stack, which sets it apart from the -1 for a string
    // that found no room.
    EXPECT_EQ(report_strings_push(nullptr), 0);
    EXPECT_EQ(report_strings_restore(), 80u);
    EXPECT_EQ(report_strings_count(), 80u);
    EXPECT_EQ(report_strings_get(80), nullptr);
    EXPECT_STREQ(report_strings_get(79), "fixed");
    report_strings_clear();
    EXPECT_EQ(report_strings_count(), 0u);
    EXPECT_EQ(report_strings_saved_count(), 0u);
}

// 4095 characters and a terminator make 4096 bytes. A cut string still counts as pushed, so the
// result is 1 and does not reveal the cut.
TEST(ReportStrings, LongTextCut) {
    report_strings_clear();
    std::string big(5000, 'r');
    ASSERT_EQ(report_strings_push(big.c_str()), 1);
    EXPECT_EQ(strlen(report_strings_get(0)), 4095u);
    report_strings_clear();
}

}  // namespace
