// Events built over the engine's own call context, timing tables and counters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/call_args.h"
#include "engine/report_strings.h"
#include "engine/server_vars.h"
#include "engine/timing.h"
#include "module/event_messages.h"
#include "module/event_sources_engine.h"
#include "module/proto/sendmessage.pb-c.h"
#include "module/proto/statsmessage.pb-c.h"

namespace {

// Builds event and statistics messages from the engine's real state and unpacks them again to
// check their fields. event_env skips the two length bytes in front of a frame, unpacks the rest
// and copies the environment entries out before the message is freed; if building or unpacking
// fails, the list is empty. The installed sources, saved strings, server variables, call arguments
// and timing tables are shared between tests, so each test installs its sources before building
// and clears what it used at the end.
std::vector<std::string> event_env(const EventRecord& rec) {
    size_t length = 0;
    unsigned char* frame = build_event_message(&rec, &length);
    EXPECT_NE(frame, nullptr);
    if (frame == nullptr) return {};
    Vexaparcel__SendInfo* info = vexaparcel__send_info__unpack(nullptr, length - 2, frame + 2);
    free(frame);
    std::vector<std::string> env;
    for (size_t i = 0; info != nullptr && i < info->tavrin->n_env; ++i)
        env.emplace_back(info->tavrin->env[i]);
    vexaparcel__send_info__free_unpacked(info, nullptr);
    return env;
}

TEST(EventSourcesEngine, EventsCarryTheEngineEnvironmentAndArguments) {
    event_sources s = event_sources_from_engine();
    event_sources_install(&s);
    report_strings_clear();
    char host[] = "HTTP_HOST=example.org";
    char other[] = "PATH=/bin";
    char uri[] = "REQUEST_URI=/index.php";
    // The null entry ends the list. PATH is there to be left out: only the other two variables
    // appear in the expected entries.
    char* environment[] = {host, other, uri, nullptr};
    server_vars_collect_from(environment);
    call_arg_reset();
    call_arg_add("/tmp/x", 6);

    RecognizerResult result{1, kRecognizerCommon, 11001, kActionLog, "d", "Common recognizer", 0};
    EventRecord rec{};
    rec.result = &result;
    rec.queue_version = kQueueVersion;
    rec.scheme = "";
    rec.function_name = "fopen";
    std::vector<std::string> env = event_env(rec);
    // The order matters as well as the content. The eight entries from dbver to REQUEST_URI form
    // the layer that is saved for reuse; the function name and its argument follow and belong to
    // the single event.
    std::vector<std::string> want = {"dbver=v1",
                                     "OBSERVER_MODE=off",
                                     "I_VEXA_V=8.7.0",
                                     "PHPAP_UID=" + std::to_string(getuid()),
                                     "PHPAP_GID=" + std::to_string(getgid()),
                                     "PHPAP_SCHEMA=",
                                     "HTTP_HOST=example.org",
                                     "REQUEST_URI=/index.php",
                                     "PHPFP_NAM=fopen",
                                     "PHPFP_A=/tmp/x"};
    EXPECT_EQ(env, want);
    // Counts the saved layer only, without the two PHPFP entries.
    EXPECT_EQ(report_strings_saved_count(), 8u);

    // The next event reuses the fixed layer although the list changed.
    server_vars_free();
    rec.function_name = "rename";
    env = event_env(rec);
    // The server variables are already freed, so this text can only come from the saved strings,
    // while index 8, the first entry behind them, shows the new function name.
    EXPECT_EQ(env[6], "HTTP_HOST=example.org");
    EXPECT_EQ(env[8], "PHPFP_NAM=rename");

    // Without this, a later event in the same process would still carry this test's host and URI.
    report_strings_clear();
    server_vars_free();
    call_arg_reset();
    event_sources_install(nullptr);
}

TEST(EventSourcesEngine, StatisticsCarryTheEngineTimingTables) {
    event_sources s = event_sources_from_engine();
    event_sources_install(&s);
    timing_enable(1, 1);
    timing_reset();
    uint64_t start = 0;
    timing_start(&start);
    timing_add_rule(11001, start);
    // 401 is added after the larger 11001 and must stay second: the message keeps the order of the
    // calls and does not sort by number.
    timing_add_rule(401, start);
    // Points go to a table of their own, so 802 must appear in dbgrulesid and not as a third entry
    // of rulesid.
    timing_add_point(802, start);
    size_t length = 0;
    unsigned char* frame = build_stats_message("/a.php", "/a", "GET", nullptr, nullptr, &length);
    ASSERT_NE(frame, nullptr);
    Vexastats__TavrinStats* m = vexastats__tavrin_stats__unpack(nullptr, length - 2, frame + 2);
    free(frame);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->n_rulesid, 2u);
    EXPECT_EQ(m->rulesid[0], 11001u);
    EXPECT_EQ(m->rulesid[1], 401u);
    ASSERT_EQ(m->n_dbgrulesid, 1u);
    EXPECT_EQ(m->dbgrulesid[0], 802u);
    vexastats__tavrin_stats__free_unpacked(m, nullptr);
    timing_reset();
    timing_enable(0, 0);
    event_sources_install(nullptr);
}

}  // namespace
