// Event, crash, statistics and monitoring messages: packed frames decoded back with the
// generated unpack functions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "module/event_messages.h"
#include "module/proto/sendmessage.pb-c.h"
#include "module/proto/statsmessage.pb-c.h"
#include "tests/module/fake_event_sources.h"
#include "tests/module/sendinfo_frames.h"

namespace {

// Builds event, crash, statistics and monitoring frames, unpacks them with protobuf-c and compares
// the decoded fields with what the inputs call for. The event and crash tests share a fixture that
// installs fake sources, fills a default record and lets each test change a few fields before
// building. A frame is a two-byte length followed by the packed message; the event helpers leave
// the header to unpack_event, while the statistics and monitoring tests skip it themselves. Fake
// state has to be set before the build call that should see it. The schema tests at the end build
// no frames and check the generated descriptors instead.
SendInfoPtr build_and_unpack(const EventRecord& rec) {
    size_t length = 0;
    unsigned char* frame = build_event_message(&rec, &length);
    if (frame == nullptr) return nullptr;
    SendInfoPtr info = unpack_event(frame, length);
    // The unpacked message holds its own copies of strings and bytes, so the frame can be released
    // before the caller reads any field. The builder hands over a buffer that the caller must
    // free.
    free(frame);
    return info;
}

// Taken from the running process rather than written as a constant, so the expected entry holds
// under whatever user runs the tests.
std::string uid_entry() {
    return "PHPAP_UID=" + std::to_string(getuid());
}

// Same reasoning as uid_entry: the group id is read at run time, because the builder reports the
// id of the process that runs it.
std::string gid_entry() {
    return "PHPAP_GID=" + std::to_string(getgid());
}

// Gives each test a record that already builds, so a test spells out only the fields it is about.
// The record points at the fixture's own result, so changing result between two builds changes the
// next message without touching rec.
class EventMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        install_fake_sources();
        result = RecognizerResult{
            1, kRecognizerCommon, 11001, kActionBlock, "Eval of user data", "Common recognizer", 0};
        rec = EventRecord{};
        // An empty scheme still yields an entry: the default record produces "PHPAP_SCHEMA=" with
        // nothing after the equals sign, and the reuse test below counts on it.
        rec.result = &result;
        rec.queue_version = kQueueVersion;
        rec.scheme = "";
    }
    // Takes the fakes out again after each test, so a later test starts from its own install and
    // not from state left here.
    void TearDown() override { event_sources_install(nullptr); }

    // Must stay alive for as long as rec is used, since rec.result is a plain pointer to it.
    RecognizerResult result{};
    EventRecord rec{};
};

// Sets every optional source, so the whole order shows at once: process-wide entries first, then
// the request's environment, then the entries of this event, and the captured arguments last. The
// comparison is on the full vector, so an extra, missing or moved entry fails.
TEST_F(EventMessages, FirstEventCarriesFixedEntriesInOrderThenEventEntriesThenArguments) {
    fake_state().v2 = true;
    fake_state().observer = true;
    fake_state().has_hdb = true;
    fake_state().hdb = 1700000000;
    fake_state().has_sign = true;
    fake_state().sign = 4242;
    fake_state().env = {"HTTP_HOST=example.org", "REQUEST_URI=/x.php"};
    fake_state().args = {"PHPFP_A=first", "PHPFP_B=second"};
    rec.scheme = "https";
    rec.include_stack = "/var/www/a.php;";
    rec.flow_hash_text = "00112233aabbccdd";
    rec.function_name = "eval";
    // The selector becomes part of the key: 1 gives EF_1_NAME, EF_1_LAST_HASH and EF_1_LEN, where
    // 0 would give EF_0_ names.
    rec.flow_selector = 1;
    rec.flow_names = "a|b";
    rec.flow_last_hash = "ff";
    rec.flow_length = 7;

    SendInfoPtr info = build_and_unpack(rec);
    ASSERT_NE(info, nullptr);
    std::vector<std::string> want = {
        "dbver=v2",
        "OBSERVER_MODE=on",
        "hdb_ver=1700000000",
        "sign=4242",
        "I_VEXA_V=8.7.0",
        uid_entry(),
        gid_entry(),
        "PHPAP_SCHEMA=https",
        "HTTP_HOST=example.org",
        "REQUEST_URI=/x.php",
        "INCLUDE_STACK=/var/www/a.php;",
        "qhash=00112233aabbccdd",
        "PHPFP_NAM=eval",
        "EF_1_NAME=a|b",
        "EF_1_LAST_HASH=ff",
        "EF_1_LEN=7",
        "PHPFP_A=first",
        "PHPFP_B=second",
    };
    EXPECT_EQ(env_of(info.get()), want);
}

// With neither hdb nor sign present their entries vanish instead of being sent empty, so the
// version entry moves up from index 4 to index 2. The flow part shows the same rule: names alone
// give EF_0_NAME as the last entry, with no hash or length entry after it.
TEST_F(EventMessages, WithoutDatabaseAndSignatureCountTheFirstThreeFixedEntries) {
    rec.flow_selector = 0;
    rec.flow_names = "n";
    SendInfoPtr info = build_and_unpack(rec);
    ASSERT_NE(info, nullptr);
    std::vector<std::string> env = env_of(info.get());
    // Stops the test before env[0] to env[2] are read, as indexing past the end of a vector is
    // undefined.
    ASSERT_GE(env.size(), 3u);
    EXPECT_EQ(env[0], "dbver=v1");
    EXPECT_EQ(env[1], "OBSERVER_MODE=off");
    EXPECT_EQ(env[2], "I_VEXA_V=8.7.0");
    EXPECT_EQ(env.back(), "EF_0_NAME=n");
}

// The environment part is collected for the first event and kept for the second, while function
// name and arguments are taken afresh each time. So the second message still says SERVER_NAME=one
// although the source has changed, but carries PHPFP_NAM=second and the new arguments.
TEST_F(EventMessages, SecondEventReusesFixedEntriesAndReplacesItsOwn) {
    fake_state().env = {"SERVER_NAME=one"};
    fake_state().args = {"PHPFP_A=1"};
    rec.function_name = "first";
    SendInfoPtr first = build_and_unpack(rec);
    ASSERT_NE(first, nullptr);

    // The change has to come after the first build, since that build is what fixes the shared
    // entries. Offering two entries instead of one would also expose a second collection by its
    // count.
    fake_state().env = {"SERVER_NAME=two", "REQUEST_URI=/changed"};
    fake_state().args = {"PHPFP_A=2", "PHPFP_B=3"};
    rec.function_name = "second";
    SendInfoPtr second = build_and_unpack(rec);
    ASSERT_NE(second, nullptr);

    std::vector<std::string> a = env_of(first.get()), b = env_of(second.get());
    // Seven entries: dbver, observer mode, version, uid, gid, the empty scheme and one environment
    // entry. That is where the offset 7 in the comparisons below comes from; adding a fixed entry
    // means changing both.
    std::vector<std::string> fixed = {"dbver=v1",  "OBSERVER_MODE=off", "I_VEXA_V=8.7.0", uid_entry(),
                                      gid_entry(), "PHPAP_SCHEMA=",     "SERVER_NAME=one"};
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 7), fixed);
    EXPECT_EQ(std::vector<std::string>(b.begin(), b.begin() + 7), fixed);
    EXPECT_EQ(std::vector<std::string>(a.begin() + 7, a.end()),
              (std::vector<std::string>{"PHPFP_NAM=first", "PHPFP_A=1"}));
    EXPECT_EQ(std::vector<std::string>(b.begin() + 7, b.end()),
              (std::vector<std::string>{"PHPFP_NAM=second", "PHPFP_A=2", "PHPFP_B=3"}));
}

// Covers what surrounds the entry list: the outer message, the queue's scalar fields and the
// application metadata.
TEST_F(EventMessages, EnvelopeAndQueueFields) {
    rec.client_address = "10.0.0.1, 192.168.1.1";
    rec.script = "/var/www/index.php";
    rec.queue_string = "c|b|";
    rec.app_id = "app-7";
    rec.instance_id = "inst-9";
    // The builder stamps the message itself, so the test can only bracket the value: not before
    // this reading and not after the one taken once the message is decoded.
    time_t before = time(nullptr);
    SendInfoPtr info = build_and_unpack(rec);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->method, VEXAPARCEL__SEND_INFO__METHOD__TAVRIN);
    EXPECT_STREQ(info->ip, "10.0.0.1");
    EXPECT_GE(info->timestamp, before);
    EXPECT_LE(info->timestamp, time(nullptr));
    EXPECT_EQ(info->brivl, nullptr);
    const Vexaparcel__TavrinQueue* q = info->tavrin;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->version, 3u);
    EXPECT_EQ(q->recognizer_id, kRecognizerCommon);
    EXPECT_TRUE(q->has_recognizer_sub_id);
    EXPECT_EQ(q->recognizer_sub_id, 11001u);
    // The name on the wire joins two fields of the result with a colon, recognizer name first and
    // rule text second.
    EXPECT_STREQ(q->recognizer_name, "Common recognizer:Eval of user data");
    EXPECT_STREQ(q->script, "/var/www/index.php");
    EXPECT_STREQ(q->queue_string, "c|b|");
    EXPECT_FALSE(q->has_sql_statement);
    ASSERT_NE(info->env_meta, nullptr);
    EXPECT_STREQ(info->env_meta->app_id, "app-7");
    EXPECT_STREQ(info->env_meta->instance_uid, "inst-9");
}

TEST_F(EventMessages, MissingAddressIsLoopbackAndNoApplicationIdLeavesMetaOut) {
    rec.instance_id = "inst-only";
    SendInfoPtr info = build_and_unpack(rec);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->ip, "127.0.0.1");
    EXPECT_EQ(info->env_meta, nullptr);

    rec.app_id = "app";
    rec.instance_id = nullptr;
    info = build_and_unpack(rec);
    ASSERT_NE(info->env_meta, nullptr);
    EXPECT_STREQ(info->env_meta->app_id, "app");
    EXPECT_EQ(info->env_meta->instance_uid, nullptr);
}

// Keeps absent and empty apart. Rule id 0 is a real value and has its presence flag set; a null
// text is left out and decodes as null; an empty text is sent and decodes as "". Script and queue
// string are each tried both ways, so neither can pass by borrowing the other's handling.
TEST_F(EventMessages, RuleZeroIsSentNullTextsAreLeftOutEmptyTextsAreSent) {
    result.sub_id = 0;
    rec.script = nullptr;
    rec.queue_string = "";
    SendInfoPtr info = build_and_unpack(rec);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->tavrin->has_recognizer_sub_id);
    EXPECT_EQ(info->tavrin->recognizer_sub_id, 0u);
    EXPECT_EQ(info->tavrin->script, nullptr);
    ASSERT_NE(info->tavrin->queue_string, nullptr);
    EXPECT_STREQ(info->tavrin->queue_string, "");

    rec.script = "";
    rec.queue_string = nullptr;
    info = build_and_unpack(rec);
    ASSERT_NE(info->tavrin->script, nullptr);
    EXPECT_STREQ(info->tavrin->script, "");
    EXPECT_EQ(info->tavrin->queue_string, nullptr);
}

// The internal flag and the wire value are numbered differently: flag 1 (block) travels as 2 and
// flag 2 (kill) as 1, so passing the flag straight through would swap the two. Flags outside the
// known range, here 7 and -1, fall back to LOG.
TEST_F(EventMessages, WireActionMapping) {
    struct Case {
        int flag;
        Vexaparcel__TavrinQueue__Action wire;
        int value;
    };
    const Case cases[] = {
        {0, VEXAPARCEL__TAVRIN_QUEUE__ACTION__LOG, 0},  {1, VEXAPARCEL__TAVRIN_QUEUE__ACTION__BLOCK, 2},
        {2, VEXAPARCEL__TAVRIN_QUEUE__ACTION__KILL, 1}, {3, VEXAPARCEL__TAVRIN_QUEUE__ACTION__DISABLED, 3},
        {7, VEXAPARCEL__TAVRIN_QUEUE__ACTION__LOG, 0},  {-1, VEXAPARCEL__TAVRIN_QUEUE__ACTION__LOG, 0},
    };
    for (const Case& c : cases) {
        // Names the flag in a failure message, since every row runs through the same assertions.
        SCOPED_TRACE(c.flag);
        result.flag = c.flag;
        SendInfoPtr info = build_and_unpack(rec);
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(info->tavrin->has_action);
        EXPECT_EQ(info->tavrin->action, c.wire);
        // Checks the number as well as the enum name, so renumbering the enum fails here even
        // though the names would still match.
        EXPECT_EQ(static_cast<int>(info->tavrin->action), c.value);
    }
}

// The statement may contain zero bytes, so it travels as a bytes field with an explicit length,
// and the cut flag travels beside it.
TEST_F(EventMessages, CapturedSqlTravelsAsBytesWithItsCutFlag) {
    // The explicit length is needed because a plain conversion would stop at the embedded zero
    // byte, at offset 23. The literal has 27 characters, so 28 takes in its closing zero byte too,
    // and both must survive the trip.
    fake_state().sql = std::string("INSERT INTO t VALUES ('\0x')", 28);
    fake_state().sql_truncated = 1;
    SendInfoPtr info = build_and_unpack(rec);
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(info->tavrin->has_sql_statement);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info->tavrin->sql_statement.data),
                          info->tavrin->sql_statement.len),
              fake_state().sql);
    EXPECT_TRUE(info->tavrin->has_sql_statement_truncated);
    EXPECT_TRUE(info->tavrin->sql_statement_truncated);
}

// A null record, a record without a result and a result with recognizer id 0 each yield no frame.
// The result pointer is restored before the third check so that only the id can cause the refusal.
TEST_F(EventMessages, RefusedRecords) {
    size_t length = 99;
    EXPECT_EQ(build_event_message(nullptr, &length), nullptr);
    rec.result = nullptr;
    EXPECT_EQ(build_event_message(&rec, &length), nullptr);
    rec.result = &result;
    result.recognizer_id = 0;
    EXPECT_EQ(build_event_message(&rec, &length), nullptr);
}

// The length header holds at most 65535, so a 70000-byte text cannot be framed. The builder
// returns null rather than a frame with a wrapped length.
TEST_F(EventMessages, MessageBeyondSixteenBitLengthGetsNoFrame) {
    std::string huge(70000, 'q');
    rec.queue_string = huge.c_str();
    size_t length = 0;
    EXPECT_EQ(build_event_message(&rec, &length), nullptr);
}

// 300 is 1 * 256 + 44, hence 0x01 then 0x2C. 65535 is the largest length that fits in two bytes;
// 65536 is refused instead of wrapping to 0.
TEST(EventFrame, LengthIsTwoBytesBigEndian) {
    unsigned char h[2];
    ASSERT_TRUE(event_frame_header(h, 300));
    EXPECT_EQ(h[0], 0x01);
    EXPECT_EQ(h[1], 0x2C);
    ASSERT_TRUE(event_frame_header(h, 65535));
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1], 0xFF);
    EXPECT_FALSE(event_frame_header(h, 65536));
}

// Checks the header on a real frame and not just on the header function. The URI is the one input
// that varies, so the message grows with n until it reaches the wanted size.
TEST(EventFrame, ThreeHundredByteMessageBeginsWith012C) {
    install_fake_sources();
    // Grow the URI until the packed statistics message is exactly 300 bytes.
    for (size_t n = 1; n < 400; ++n) {
        // Fixed fields take 16 bytes here: 8 for the script and 2 each for version, method and the
        // two zero times. A URI of 128 bytes or more adds 3 bytes plus its own length, so 16 + 3 +
        // 281 gives 300 and the search ends at n = 281.
        std::string uri(n, 'u');
        size_t length = 0;
        unsigned char* frame = build_stats_message("/s.php", uri.c_str(), "GET", nullptr, nullptr, &length);
        ASSERT_NE(frame, nullptr);
        // The returned length includes the two header bytes, so a 300-byte message shows up as
        // 302, while the header itself says 300.
        if (length == 302) {
            EXPECT_EQ(frame[0], 0x01);
            EXPECT_EQ(frame[1], 0x2C);
            free(frame);
            event_sources_install(nullptr);
            return;
        }
        free(frame);
    }
    FAIL() << "no URI length gave a 300-byte message";
}

// Reuses the event fixture's fakes and result but builds through the crash path, which writes into
// a buffer given by the caller and returns a length instead of allocating.
class CrashMessages : public EventMessages {
  protected:
    // Turns a failed build, reported as a length of zero or less, into null so tests can assert on
    // the pointer. The frame lives on the stack; the decoded message has its own copies and
    // outlives it.
    SendInfoPtr build(const char* const* extra, size_t n) {
        unsigned char out[kCrashFrameRoom];
        long len = build_crash_message(&crash, extra, n, out, sizeof out);
        if (len <= 0) return nullptr;
        return unpack_event(out, static_cast<size_t>(len));
    }
    void SetUp() override {
        // Has to run first: the base sets result to the common recognizer's values, and the
        // assignment that follows must win.
        EventMessages::SetUp();
        result = RecognizerResult{0, kRecognizerSegfault, 0, 0, "", "Segfault recognizer", 0};
        crash = CrashEventRecord{"1.2.3.4", &result, 3, "/www/crash.php", nullptr, nullptr};
    }
    CrashEventRecord crash{};
};

// Crash entries follow an order of their own, with sign ahead of dbver, unlike ordinary events.
// From the environment, PHPE_SERVER_NAME appears twice and the later value b is sent,
// SCRIPT_FILENAME is kept and HTTP_HOST is dropped. The caller's extra entries close the list in
// the order given.
TEST_F(CrashMessages, EntriesInOrderWithLastMatchingEnvironmentEntries) {
    fake_state().has_sign = true;
    fake_state().sign = 12;
    fake_state().has_hdb = true;
    fake_state().hdb = 99;
    fake_state().script = "/www/crash.php";
    fake_state().env = {"PHPE_SERVER_NAME=a", "SCRIPT_FILENAME=/x", "PHPE_SERVER_NAME=b", "HTTP_HOST=h"};
    const char* extra[] = {"backtrace=vexa_x|", "PHPE_PHP_VERSION=8.5.7", "segfault=1"};
    SendInfoPtr info = build(extra, 3);
    ASSERT_NE(info, nullptr);
    std::vector<std::string> want = {"sign=12",
                                     "dbver=v1",
                                     "OBSERVER_MODE=off",
                                     "hdb_ver=99",
                                     "I_VEXA_V=8.7.0",
                                     uid_entry(),
                                     gid_entry(),
                                     "current_script=/www/crash.php",
                                     "PHPE_SERVER_NAME=b",
                                     "SCRIPT_FILENAME=/x",
                                     "backtrace=vexa_x|",
                                     "PHPE_PHP_VERSION=8.5.7",
                                     "segfault=1"};
    EXPECT_EQ(env_of(info.get()), want);
    // The rule text is empty in this result, so the recognizer name stands alone, without the
    // colon that joins the two parts in ordinary events.
    EXPECT_STREQ(info->tavrin->recognizer_name, "Segfault recognizer");
    EXPECT_EQ(info->tavrin->queue_string, nullptr);
    EXPECT_FALSE(info->tavrin->has_sql_statement);
    EXPECT_TRUE(info->tavrin->has_recognizer_sub_id);
    EXPECT_EQ(info->tavrin->recognizer_id, kRecognizerSegfault);
    EXPECT_STREQ(info->ip, "1.2.3.4");
}

// Sign and hdb bring the fixed entries to seven, and the script entry at index 7 makes eight. That
// leaves 17 - 8 = 9 places for the ten extras, so extra=0 to extra=8 go out and the last one is
// dropped without failing the build.
TEST_F(CrashMessages, AtMostSeventeenEntriesAndEmptyScriptShownAsNoScript) {
    fake_state().has_sign = true;
    fake_state().has_hdb = true;
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) texts.push_back("extra=" + std::to_string(i));
    std::vector<const char*> extra;
    // The pointers are collected only after texts is complete, because growing the vector moves
    // its strings and could leave earlier pointers dangling.
    for (auto& t : texts) extra.push_back(t.c_str());
    SendInfoPtr info = build(extra.data(), extra.size());
    ASSERT_NE(info, nullptr);
    std::vector<std::string> env = env_of(info.get());
    EXPECT_EQ(env.size(), 17u);
    EXPECT_EQ(env[7], "current_script=[no script]");
    EXPECT_EQ(env.back(), "extra=8");
}

// The limit counts the value and not the "current_script=" key: the slash and 239 letters remain.
TEST_F(CrashMessages, LongScriptPathIsCutAt240Bytes) {
    fake_state().script = "/" + std::string(400, 's');
    SendInfoPtr info = build(nullptr, 0);
    ASSERT_NE(info, nullptr);
    std::vector<std::string> env = env_of(info.get());
    // Index 5 and not 7, since this test sets neither sign nor hdb and those two entries are
    // missing ahead of the script.
    EXPECT_EQ(env[5], "current_script=" + fake_state().script.substr(0, 240));
}

// Failure is -1 for a null record, a null buffer and a buffer with too little room, here 20 bytes.
// A null extra list with a count of 0 is no error; the script length test builds that way.
TEST_F(CrashMessages, RefusesMissingInputsAndTooSmallBuffer) {
    unsigned char out[kCrashFrameRoom];
    EXPECT_EQ(build_crash_message(nullptr, nullptr, 0, out, sizeof out), -1);
    EXPECT_EQ(build_crash_message(&crash, nullptr, 0, nullptr, sizeof out), -1);
    EXPECT_EQ(build_crash_message(&crash, nullptr, 0, out, 20), -1);
}

// Lets unique_ptr release an unpacked message through the generated free function, which also
// frees the nested messages and arrays. The null allocator matches the one used to unpack.
struct StatsDeleter {
    void operator()(Vexastats__TavrinStats* m) const { vexastats__tavrin_stats__free_unpacked(m, nullptr); }
};

// Builds a statistics frame, checks its header and returns the decoded message, or null when
// building or unpacking failed. Callers install the fake sources first.
std::unique_ptr<Vexastats__TavrinStats, StatsDeleter> stats_of(const char* script, const char* uri,
                                                               const char* method, const char* app,
                                                               const char* inst) {
    size_t length = 0;
    unsigned char* frame = build_stats_message(script, uri, method, app, inst, &length);
    if (frame == nullptr) return nullptr;
    // Rebuilds the big-endian length from the header and adds the two header bytes, which must
    // equal the length the builder reported.
    EXPECT_EQ((size_t{frame[0]} << 8 | frame[1]) + 2, length);
    auto* m = vexastats__tavrin_stats__unpack(nullptr, length - 2, frame + 2);
    free(frame);
    return std::unique_ptr<Vexastats__TavrinStats, StatsDeleter>(m);
}

// The method text is matched without regard to case but as a whole: "Post" is POST, while "posts"
// is OTHER, as are null and unlisted methods. A null URI or script becomes a placeholder text
// because both fields are required by the schema.
TEST(StatsMessage, MethodTextsAndDefaults) {
    install_fake_sources();
    struct Case {
        const char* method;
        Vexastats__TavrinStats__Method want;
    };
    const Case cases[] = {{"Post", VEXASTATS__TAVRIN_STATS__METHOD__POST},
                          {"get", VEXASTATS__TAVRIN_STATS__METHOD__GET},
                          {"PUT", VEXASTATS__TAVRIN_STATS__METHOD__OTHER},
                          {nullptr, VEXASTATS__TAVRIN_STATS__METHOD__OTHER},
                          {"posts", VEXASTATS__TAVRIN_STATS__METHOD__OTHER}};
    for (const Case& c : cases) {
        auto m = stats_of(nullptr, nullptr, c.method, nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->method, c.want);
        EXPECT_EQ(m->version, 1u);
        EXPECT_STREQ(m->uri, "no_uri");
        EXPECT_STREQ(m->script, "no_script");
        EXPECT_EQ(m->env_meta, nullptr);
        EXPECT_EQ(m->app_id, nullptr);
    }
    event_sources_install(nullptr);
}

// Rules and module time are set in the fakes on purpose: with timing off they must not leak into
// the message. The time fields are required, so they are sent as 0, while the repeated lists are
// simply empty. Application metadata does not depend on timing.
TEST(StatsMessage, TimingOffSendsEmptyListsAndZeroTimes) {
    install_fake_sources();
    fake_state().rules = {{5, 10}};
    fake_state().module_ns = 77;
    auto m = stats_of("/a.php", "/a", "GET", "app", "inst");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->n_rulesid, 0u);
    EXPECT_EQ(m->n_exectimes, 0u);
    EXPECT_EQ(m->n_dbgrulesid, 0u);
    EXPECT_EQ(m->inpd, 0u);
    EXPECT_EQ(m->global, 0u);
    ASSERT_NE(m->env_meta, nullptr);
    EXPECT_STREQ(m->env_meta->app_id, "app");
    EXPECT_STREQ(m->env_meta->instance_uid, "inst");
    event_sources_install(nullptr);
}

// Ids and times travel as two parallel lists, where position i in one belongs to position i in the
// other. The rule ids 11001, 401, 127510 are out of numeric order so that sorting would show: the
// 20 at index 1 is the time of rule 401.
TEST(StatsMessage, TimingOnCarriesBothTablesInInsertionOrder) {
    install_fake_sources();
    fake_state().timing = true;
    fake_state().module_ns = 1500;
    fake_state().total_ns = 90000;
    fake_state().rules = {{11001, 300}, {401, 20}, {127510, 5}};
    fake_state().points = {{802, 1}, {805, 2}};
    auto m = stats_of("/a.php", "/a?b", "POST", nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->inpd, 1500u);
    EXPECT_EQ(m->global, 90000u);
    ASSERT_EQ(m->n_rulesid, 3u);
    ASSERT_EQ(m->n_exectimes, 3u);
    EXPECT_EQ(m->rulesid[0], 11001u);
    EXPECT_EQ(m->rulesid[2], 127510u);
    EXPECT_EQ(m->exectimes[1], 20u);
    ASSERT_EQ(m->n_dbgrulesid, 2u);
    EXPECT_EQ(m->dbgrulesid[1], 805u);
    EXPECT_EQ(m->dbgexectimes[1], 2u);
    event_sources_install(nullptr);
}

// Needs no fake sources, as the four counters are passed in as arguments. Decoding proves the
// values; the byte comparison proves the encoding itself, which a matching mistake in packing and
// unpacking could hide.
TEST(MonitoringMessage, FourCountersInFieldOrder) {
    size_t length = 0;
    unsigned char* frame = build_monitoring_message(123456789, 3, 150, 42, &length);
    ASSERT_NE(frame, nullptr);
    auto* m = vexastats__monitoring_stats__unpack(nullptr, length - 2, frame + 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->module_duration, 123456789u);
    EXPECT_EQ(m->total_connections, 3u);
    EXPECT_EQ(m->total_packets_sent, 150u);
    EXPECT_EQ(m->total_requests, 42u);
    vexastats__monitoring_stats__free_unpacked(m, nullptr);
    // Golden bytes: field tags 08 10 18 20, varints, framed.
    const unsigned char want[] = {0x00, 0x0c, 0x08, 0x95, 0x9a, 0xef, 0x3a,
                                  0x10, 0x03, 0x18, 0x96, 0x01, 0x20, 0x2a};
    ASSERT_EQ(length, sizeof want);
    EXPECT_EQ(memcmp(frame, want, sizeof want), 0);
    free(frame);
}

}  // namespace

namespace {

// The wire contract with the agent: every field's number, label and type, and the
// defaults the receiver relies on.
TEST(EventSchemas, FieldNumbersLabelsAndTypes) {
    // One row per schema field, looked up by name in the generated descriptor. Changing a number,
    // label or type alters what is sent, so a deliberate schema change has to be made here as
    // well.
    struct Field {
        const ProtobufCMessageDescriptor* message;
        const char* name;
        unsigned number;
        ProtobufCLabel label;
        ProtobufCType type;
    };
    // Short names for the three labels, to keep each table row on one line.
    const auto R = PROTOBUF_C_LABEL_REQUIRED, O = PROTOBUF_C_LABEL_OPTIONAL, N = PROTOBUF_C_LABEL_REPEATED;
    const Field fields[] = {
        {&vexaparcel__send_info__descriptor, "method", 1, R, PROTOBUF_C_TYPE_ENUM},
        {&vexaparcel__send_info__descriptor, "ip", 2, R, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__send_info__descriptor, "timestamp", 4, R, PROTOBUF_C_TYPE_INT32},
        {&vexaparcel__send_info__descriptor, "brivl", 5, O, PROTOBUF_C_TYPE_MESSAGE},
        {&vexaparcel__send_info__descriptor, "tavrin", 6, O, PROTOBUF_C_TYPE_MESSAGE},
        {&vexaparcel__send_info__descriptor, "env_meta", 8, O, PROTOBUF_C_TYPE_MESSAGE},
        {&vexaparcel__tavrin_queue__descriptor, "version", 1, R, PROTOBUF_C_TYPE_UINT32},
        {&vexaparcel__tavrin_queue__descriptor, "recognizer_id", 2, R, PROTOBUF_C_TYPE_UINT32},
        {&vexaparcel__tavrin_queue__descriptor, "env", 5, N, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__tavrin_queue__descriptor, "queue_string", 6, O, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__tavrin_queue__descriptor, "recognizer_sub_id", 30, O, PROTOBUF_C_TYPE_UINT32},
        {&vexaparcel__tavrin_queue__descriptor, "action", 31, O, PROTOBUF_C_TYPE_ENUM},
        {&vexaparcel__tavrin_queue__descriptor, "script", 32, O, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__tavrin_queue__descriptor, "recognizer_name", 33, O, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__tavrin_queue__descriptor, "sql_statement", 34, O, PROTOBUF_C_TYPE_BYTES},
        {&vexaparcel__tavrin_queue__descriptor, "sql_statement_truncated", 35, O, PROTOBUF_C_TYPE_BOOL},
        {&vexaparcel__tavrin_env_meta__descriptor, "app_id", 2, O, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__tavrin_env_meta__descriptor, "instance_uid", 3, O, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__brivel_data__descriptor, "user_id", 1, O, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__brivel_data__descriptor, "request_data", 2, O, PROTOBUF_C_TYPE_MESSAGE},
        {&vexaparcel__brivel_data__descriptor, "modsec_data", 3, O, PROTOBUF_C_TYPE_MESSAGE},
        {&vexaparcel__brivel_data__descriptor, "captcha", 4, O, PROTOBUF_C_TYPE_ENUM},
        {&vexaparcel__request_data__descriptor, "header", 1, N, PROTOBUF_C_TYPE_MESSAGE},
        {&vexaparcel__request_data__descriptor, "method", 2, O, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__request_data__descriptor, "uri", 3, O, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__header_item__descriptor, "name", 1, R, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__header_item__descriptor, "value", 2, O, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__mod_security_data__descriptor, "access_denied", 1, O, PROTOBUF_C_TYPE_BOOL},
        {&vexaparcel__mod_security_data__descriptor, "opt", 2, N, PROTOBUF_C_TYPE_MESSAGE},
        {&vexaparcel__mod_security_data__descriptor, "tags", 3, N, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__mod_security_option__descriptor, "name", 1, R, PROTOBUF_C_TYPE_STRING},
        {&vexaparcel__mod_security_option__descriptor, "value", 2, O, PROTOBUF_C_TYPE_STRING},
        {&vexastats__tavrin_stats__descriptor, "version", 1, R, PROTOBUF_C_TYPE_UINT32},
        {&vexastats__tavrin_stats__descriptor, "uri", 2, R, PROTOBUF_C_TYPE_STRING},
        {&vexastats__tavrin_stats__descriptor, "script", 3, R, PROTOBUF_C_TYPE_STRING},
        {&vexastats__tavrin_stats__descriptor, "method", 4, R, PROTOBUF_C_TYPE_ENUM},
        {&vexastats__tavrin_stats__descriptor, "inpd", 5, R, PROTOBUF_C_TYPE_UINT64},
        {&vexastats__tavrin_stats__descriptor, "global", 6, R, PROTOBUF_C_TYPE_UINT64},
        {&vexastats__tavrin_stats__descriptor, "rulesid", 7, N, PROTOBUF_C_TYPE_UINT32},
        {&vexastats__tavrin_stats__descriptor, "exectimes", 8, N, PROTOBUF_C_TYPE_UINT64},
        {&vexastats__tavrin_stats__descriptor, "dbgrulesid", 9, N, PROTOBUF_C_TYPE_UINT32},
        {&vexastats__tavrin_stats__descriptor, "dbgexectimes", 10, N, PROTOBUF_C_TYPE_UINT64},
        {&vexastats__tavrin_stats__descriptor, "app_id", 17, O, PROTOBUF_C_TYPE_STRING},
        {&vexastats__tavrin_stats__descriptor, "env_meta", 18, O, PROTOBUF_C_TYPE_MESSAGE},
        {&vexastats__tavrin_env_meta__descriptor, "app_id", 1, O, PROTOBUF_C_TYPE_STRING},
        {&vexastats__tavrin_env_meta__descriptor, "instance_uid", 2, O, PROTOBUF_C_TYPE_STRING},
        {&vexastats__monitoring_stats__descriptor, "module_duration", 1, R, PROTOBUF_C_TYPE_UINT64},
        {&vexastats__monitoring_stats__descriptor, "total_connections", 2, R, PROTOBUF_C_TYPE_UINT64},
        {&vexastats__monitoring_stats__descriptor, "total_packets_sent", 3, R, PROTOBUF_C_TYPE_UINT64},
        {&vexastats__monitoring_stats__descriptor, "total_requests", 4, R, PROTOBUF_C_TYPE_UINT64},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(std::string(f.message->name) + "." + f.name);
        const ProtobufCFieldDescriptor* d =
            protobuf_c_message_descriptor_get_field_by_name(f.message, f.name);
        // A renamed or removed field ends the test here, before the null descriptor would be read.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->id, f.number);
        EXPECT_EQ(d->label, f.label);
        EXPECT_EQ(d->type, f.type);
    }
    // The table cannot notice a field it does not list, so the counts catch additions. They match
    // the rows above: 6, 10 and 12. The remaining messages are counted in the next test.
    EXPECT_EQ(vexaparcel__send_info__descriptor.n_fields, 6u);
    EXPECT_EQ(vexaparcel__tavrin_queue__descriptor.n_fields, 10u);
    EXPECT_EQ(vexastats__tavrin_stats__descriptor.n_fields, 12u);
    EXPECT_STREQ(vexaparcel__send_info__descriptor.package_name, "vexaparcel");
    EXPECT_STREQ(vexastats__tavrin_stats__descriptor.package_name, "vexastats");

    // The init macros fill in the schema defaults, so a fresh struct shows what a reader sees for
    // a field that was not sent. The queue's default version is 1, which differs from the 3 that
    // events carry explicitly.
    Vexaparcel__BrivelData brivel = VEXAPARCEL__BRIVEL_DATA__INIT;
    EXPECT_STREQ(brivel.user_id, std::string(40, '0').c_str());
    Vexaparcel__RequestData request = VEXAPARCEL__REQUEST_DATA__INIT;
    EXPECT_STREQ(request.method, "GET");
    Vexaparcel__TavrinQueue queue = VEXAPARCEL__TAVRIN_QUEUE__INIT;
    EXPECT_EQ(queue.version, 1u);
    Vexastats__TavrinStats stats = VEXASTATS__TAVRIN_STATS__INIT;
    EXPECT_EQ(stats.version, 1u);
    EXPECT_EQ(VEXAPARCEL__BRIVEL_DATA__CAPTCHA__FAILED, 2);
    EXPECT_EQ(VEXAPARCEL__SEND_INFO__METHOD__PAM, 2);
    EXPECT_EQ(VEXASTATS__TAVRIN_STATS__METHOD__OTHER, 2);
}

// Every enum of both schemas, name and number, and the enum and message type each field
// refers to: a renumbered value or a field bound to the wrong type changes the wire.
TEST(EventSchemas, EnumValuesAndFieldTypes) {
    // One enum value as it must appear in the generated descriptor, found by name and compared by
    // number.
    struct EnumValue {
        const ProtobufCEnumDescriptor* type;
        const char* name;
        int value;
    };
    const EnumValue values[] = {
        {&vexaparcel__send_info__method__descriptor, "TAVRIN", 0},
        {&vexaparcel__send_info__method__descriptor, "BRIVEL", 1},
        {&vexaparcel__send_info__method__descriptor, "PAM", 2},
        {&vexaparcel__tavrin_queue__action__descriptor, "LOG", 0},
        {&vexaparcel__tavrin_queue__action__descriptor, "KILL", 1},
        {&vexaparcel__tavrin_queue__action__descriptor, "BLOCK", 2},
        {&vexaparcel__tavrin_queue__action__descriptor, "DISABLED", 3},
        {&vexaparcel__brivel_data__captcha__descriptor, "REQUESTED", 0},
        {&vexaparcel__brivel_data__captcha__descriptor, "PASSED", 1},
        {&vexaparcel__brivel_data__captcha__descriptor, "FAILED", 2},
        {&vexastats__tavrin_stats__method__descriptor, "GET", 0},
        {&vexastats__tavrin_stats__method__descriptor, "POST", 1},
        {&vexastats__tavrin_stats__method__descriptor, "OTHER", 2},
    };
    for (const EnumValue& v : values) {
        SCOPED_TRACE(std::string(v.type->name) + "." + v.name);
        const ProtobufCEnumValue* found = protobuf_c_enum_descriptor_get_value_by_name(v.type, v.name);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->value, v.value);
    }
    struct EnumCount {
        const ProtobufCEnumDescriptor* type;
        unsigned count;
    };
    // Together with the named values above, the counts close each enum: 3, 4, 3 and 3 add up to
    // the 13 rows, so a new value fails until it is listed.
    for (const EnumCount& e : {EnumCount{&vexaparcel__send_info__method__descriptor, 3},
                               EnumCount{&vexaparcel__tavrin_queue__action__descriptor, 4},
                               EnumCount{&vexaparcel__brivel_data__captcha__descriptor, 3},
                               EnumCount{&vexastats__tavrin_stats__method__descriptor, 3}})
        EXPECT_EQ(e.type->n_values, e.count) << e.type->name;

    struct FieldType {
        const ProtobufCMessageDescriptor* message;
        const char* field;
        // Untyped because protobuf-c keeps either kind of descriptor behind the same untyped
        // pointer.
        const void* type;  // the enum or message descriptor the field refers to
    };
    const FieldType types[] = {
        {&vexaparcel__send_info__descriptor, "method", &vexaparcel__send_info__method__descriptor},
        {&vexaparcel__send_info__descriptor, "brivl", &vexaparcel__brivel_data__descriptor},
        {&vexaparcel__send_info__descriptor, "tavrin", &vexaparcel__tavrin_queue__descriptor},
        {&vexaparcel__send_info__descriptor, "env_meta", &vexaparcel__tavrin_env_meta__descriptor},
        {&vexaparcel__tavrin_queue__descriptor, "action", &vexaparcel__tavrin_queue__action__descriptor},
        {&vexaparcel__brivel_data__descriptor, "request_data", &vexaparcel__request_data__descriptor},
        {&vexaparcel__brivel_data__descriptor, "modsec_data", &vexaparcel__mod_security_data__descriptor},
        {&vexaparcel__brivel_data__descriptor, "captcha", &vexaparcel__brivel_data__captcha__descriptor},
        {&vexaparcel__request_data__descriptor, "header", &vexaparcel__header_item__descriptor},
        {&vexaparcel__mod_security_data__descriptor, "opt", &vexaparcel__mod_security_option__descriptor},
        {&vexastats__tavrin_stats__descriptor, "method", &vexastats__tavrin_stats__method__descriptor},
        {&vexastats__tavrin_stats__descriptor, "env_meta", &vexastats__tavrin_env_meta__descriptor},
    };
    for (const FieldType& t : types) {
        SCOPED_TRACE(std::string(t.message->name) + "." + t.field);
        const ProtobufCFieldDescriptor* d =
            protobuf_c_message_descriptor_get_field_by_name(t.message, t.field);
        ASSERT_NE(d, nullptr);
        // Compares addresses: each generated descriptor is a single object, so equal pointers mean
        // the field is bound to exactly that type. Two types with the same layout, such as the
        // header item and the option, would still be told apart.
        EXPECT_EQ(d->descriptor, t.type);
    }

    struct FieldCount {
        const ProtobufCMessageDescriptor* message;
        unsigned count;
    };
    // Covers the messages whose field counts the previous test leaves out, so that an added field
    // is noticed in these too.
    for (const FieldCount& m : {FieldCount{&vexaparcel__tavrin_env_meta__descriptor, 2},
                                FieldCount{&vexaparcel__brivel_data__descriptor, 4},
                                FieldCount{&vexaparcel__request_data__descriptor, 3},
                                FieldCount{&vexaparcel__header_item__descriptor, 2},
                                FieldCount{&vexaparcel__mod_security_data__descriptor, 3},
                                FieldCount{&vexaparcel__mod_security_option__descriptor, 2},
                                FieldCount{&vexastats__tavrin_env_meta__descriptor, 2},
                                FieldCount{&vexastats__monitoring_stats__descriptor, 4}})
        EXPECT_EQ(m.message->n_fields, m.count) << m.message->name;
}

}  // namespace
