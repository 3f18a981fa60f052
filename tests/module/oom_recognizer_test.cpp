// The out-of-memory event: its entries, its record, and one report per thread until the
// memory limit is read again.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "module/event_outputs.h"
#include "module/module_settings.h"
#include "module/oom_recognizer.h"
#include "module/recognizer_report.h"
#include "tests/module/reporting_fixture.h"
#include "tests/module/sendinfo_frames.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Settings, request record and report flag outlive a single test, so each test starts with them
// reset, and the record and flag are cleared again afterwards.
class OomRecognizer : public ReportingTest {
  protected:
    void SetUp() override {
        ReportingTest::SetUp();
        log = use_event_file();
        *module_settings() = ModuleSettings{};
        module_settings_start_values(module_settings());
        *recognizer_request() = RecognizerRequest{nullptr, nullptr};
        // The tests run one after another on the same thread, so a flag left set by an earlier one
        // would swallow the first report here.
        oom_reported_reset();
        // Module start keeps the running PHP's version; any release may run the module.
        recognizer_set_php_version("8.4.11");
    }
    void TearDown() override {
        *recognizer_request() = RecognizerRequest{nullptr, nullptr};
        oom_reported_reset();
        ReportingTest::TearDown();
    }
    // Writes a marker after the recognizer's frames and returns every frame before it.
    std::vector<std::string> frames_before_marker() {
        // The marker takes the same way out as the reports. Finding it last shows that the log was
        // readable, so an empty result really means no report.
        auto marker = frame_of("marker");
        event_output_write_crash(marker.data(), marker.size(), 0, 0);
        std::vector<std::string> frames = frames_in(log);
        EXPECT_FALSE(frames.empty());
        // EXPECT_FALSE does not stop the helper, and back() on an empty vector is undefined.
        if (frames.empty()) return frames;
        EXPECT_EQ(frames.back(), "marker");
        frames.pop_back();
        return frames;
    }
    std::string log;
};

TEST_F(OomRecognizer, UsageAndThresholdInBytesWithTheRequestRecord) {
    recognizer_request()->client_address = "198.51.100.3,10.0.0.2";
    recognizer_request()->script_path = "/www/big.php";
    module_settings()->use_application_id = 1;
    // The ids are put back right after the report, because app is a local array and the pointer to
    // it would dangle once the test ends.
    ApplicationIds saved = *module_application_ids();
    char app[] = "app-1";
    *module_application_ids() = ApplicationIds{app, nullptr};
    // Usage comes first, then the limit: 100 * 1048576 is 104857600 and 96 * 1048576 is 100663296,
    // the figures expected in the entries below.
    oom_report(100 * kMiB, 96 * kMiB);
    *module_application_ids() = saved;
    EXPECT_EQ(oom_reported(), 1);

    std::vector<std::string> frames = frames_before_marker();
    ASSERT_EQ(frames.size(), 1u);
    SendInfoPtr info = unpack_payload(frames[0]);
    ASSERT_NE(info, nullptr);
    // Of the comma-separated client addresses only the first is reported.
    EXPECT_STREQ(info->ip, "198.51.100.3");
    EXPECT_EQ(info->tavrin->version, 3u);
    EXPECT_EQ(info->tavrin->recognizer_id, 7u);
    EXPECT_EQ(info->tavrin->recognizer_sub_id, 0u);
    EXPECT_EQ(info->tavrin->action, VEXAPARCEL__TAVRIN_QUEUE__ACTION__LOG);
    EXPECT_STREQ(info->tavrin->recognizer_name, "Out of memory recognizer");
    EXPECT_STREQ(info->tavrin->script, "/www/big.php");
    ASSERT_NE(info->env_meta, nullptr);
    EXPECT_STREQ(info->env_meta->app_id, "app-1");
    EXPECT_EQ(info->env_meta->instance_uid, nullptr);
    std::vector<std::string> env = env_of(info.get());
    ASSERT_GE(env.size(), 4u);
    // Other entries may stand before these four, so only the tail is compared, in exact order.
    std::vector<std::string> tail(env.end() - 4, env.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"PHPE_PHP_VERSION=8.4.11", "usage=104857600", "limit=100663296",
                                              "out_of_memory=1"}));
}

TEST_F(OomRecognizer, TheVersionEntryIsTheKeptVersionCutToItsFixedRoom) {
    recognizer_set_php_version("8.2.36");
    EXPECT_STREQ(recognizer_php_version_entry(), "PHPE_PHP_VERSION=8.2.36");
    EXPECT_STREQ(recognizer_php_version(), "8.2.36");
    std::string long_version(300, '9');
    recognizer_set_php_version(long_version.c_str());
    std::string entry = recognizer_php_version_entry();
    EXPECT_EQ(entry.size(), 127u);
    // The prefix takes 17 of the 127 characters, so 110 of the 300 nines remain; the terminating
    // zero makes it 128 bytes.
    EXPECT_EQ(entry, "PHPE_PHP_VERSION=" + long_version.substr(0, 127 - 17));
    // A null version empties the value and does not keep the previous one.
    recognizer_set_php_version(nullptr);
    EXPECT_STREQ(recognizer_php_version_entry(), "PHPE_PHP_VERSION=");
}

TEST_F(OomRecognizer, OneReportPerThreadUntilTheLimitIsReadAgain) {
    oom_report(100 * kMiB, 96 * kMiB);
    oom_report(101 * kMiB, 96 * kMiB);
    // Another thread has a flag of its own.
    std::thread([] { oom_report(102 * kMiB, 96 * kMiB); }).join();
    // Still dropped: the other thread's report did not touch this thread's flag, which the first
    // call set.
    oom_report(103 * kMiB, 96 * kMiB);
    oom_reported_reset();
    EXPECT_EQ(oom_reported(), 0);
    oom_report(104 * kMiB, 96 * kMiB);

    std::vector<std::string> frames = frames_before_marker();
    std::vector<std::string> usages;
    for (const std::string& f : frames) {
        SendInfoPtr info = unpack_payload(f);
        ASSERT_NE(info, nullptr);
        std::vector<std::string> env = env_of(info.get());
        ASSERT_GE(env.size(), 3u);
        // The entries end with usage, limit and out_of_memory, so usage is third from the end.
        usages.push_back(env[env.size() - 3]);
        // SetUp left both record pointers null, so the report uses its fallback script text and
        // address.
        EXPECT_STREQ(info->tavrin->script, "[no script]");
        EXPECT_STREQ(info->ip, "127.0.0.1");
    }
    // These are 100, 102 and 104 MiB; the calls with 101 and 103 came while this thread's flag was
    // set.
    EXPECT_EQ(usages, (std::vector<std::string>{"usage=104857600", "usage=106954752", "usage=109051904"}));
}

TEST_F(OomRecognizer, TheFlagIsSetEvenWhenNothingCouldBeSent) {
    // This test starts no listener on that socket path, so the report has nowhere to go.
    event_output_choose(("sock:" + dir + "/nobody.sock").c_str(), nullptr);
    oom_report(100 * kMiB, 96 * kMiB);
    EXPECT_EQ(oom_reported(), 1);
}

}  // namespace
