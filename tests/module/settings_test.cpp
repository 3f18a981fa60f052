// module.ini: line syntax, value forms with saturation, and the key table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "module/config_ini.h"
#include "module/documentation_link.h"
#include "module/module_settings.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks how module.ini is split into lines, how values are converted, and which settings result
// at module start and at request start. Tests write a file and either load it and look keys up
// directly or pass it through read_all(), which fills settings_ and ids_. The loaded key map is
// shared by the process rather than held by the fixture, so TearDown frees it before the next
// test. Effects on other parts are observed through hooks that record their calls.
class IniFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        path_ = dir_ + "/module.ini";
        // Some keys keep the value they had when the file does not give them, so settings_ needs
        // defined values before the first reading.
        module_settings_start_values(&settings_);
    }
    void TearDown() override {
        config_free();
        application_ids_free(&ids_);
    }
    // Binary mode keeps the carriage returns and line ends exactly as the test gives them. The
    // temporary stream closes the file before anything reads it.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    // Performs the whole reading done at request start. Without hooks the settings are still
    // filled, but nothing is recorded.
    void read_all(const std::string& text, const ModuleSettingsHooks* hooks = nullptr) {
        write(text);
        module_settings_read(path_.c_str(), &settings_, &ids_, hooks);
    }
    test_support::TempDir temp_;
    std::string dir_, path_;
    ModuleSettings settings_{};
    ApplicationIds ids_{};
};

TEST_F(IniFile, LineSyntax) {
    write(
        "a = 1\n"
        "[section]\n"
        "; comment without equals\n"
        ";semi=colon\n"
        "  spaced key  \t=  value with blanks \r\n"
        "empty=\n"
        "a=2\n"
        "eq=x=y\n"
        "Case=upper\n"
        "novalue\n");
    config_load(path_.c_str());
    EXPECT_STREQ(config_get("a"), "2") << "the later line wins";
    // A semicolon does not start a comment: a line holding an equals sign is a pair, and the
    // semicolon is part of its key. The comment line above vanishes only because it has no equals
    // sign.
    EXPECT_STREQ(config_get(";semi"), "colon");
    // Blanks, the tab and the carriage return around key and value are trimmed, while blanks
    // inside either are kept.
    EXPECT_STREQ(config_get("spaced key"), "value with blanks");
    // An empty value is present as an empty string, which differs from the null of an absent key.
    EXPECT_STREQ(config_get("empty"), "");
    // Only the first equals sign separates key from value.
    EXPECT_STREQ(config_get("eq"), "x=y");
    EXPECT_EQ(config_get("case"), nullptr) << "keys compare with case";
    EXPECT_EQ(config_get("[section]"), nullptr);
    EXPECT_EQ(config_get("novalue"), nullptr);
    config_free();
    EXPECT_EQ(config_get("a"), nullptr);
}

TEST_F(IniFile, LongLineContinuesAsAFurtherLine) {
    // The loader takes at most 29999 characters at a time. The first piece is all x without an
    // equals sign and is dropped, and the rest, k=v, is then read as a line of its own. One x more
    // or fewer would change the key found.
    std::string line = std::string(29999, 'x') + "k=v\n";
    write(line);
    config_load(path_.c_str());
    EXPECT_STREQ(config_get("k"), "v");
}

TEST_F(IniFile, MissingFileReadsEmptyAndANewReadingReplacesTheMap) {
    write("a=1\n");
    config_load(path_.c_str());
    ASSERT_STREQ(config_get("a"), "1");
    // A file that cannot be opened still replaces the map, so values of the earlier file do not
    // linger.
    config_load((dir_ + "/missing.ini").c_str());
    EXPECT_EQ(config_get("a"), nullptr);
}

TEST(ConfigValues, Switch) {
    for (const char* on : {"on", "ON", "On", "true", "TRUE", "tRuE"})
        EXPECT_EQ(config_switch(on, 0), 1) << on;
    // The default given is the opposite of the expected result, so this shows that a present but
    // unknown word means off and does not fall back. Even "1" and "yes" are off. The trailing
    // blank in "true " matters here because trimming happens when the file is loaded, not in this
    // conversion.
    for (const char* off : {"off", "1", "yes", "", "onn", "true "})
        EXPECT_EQ(config_switch(off, 1), 0) << off;
    // The default applies only when the value is null, that is, when the key is absent.
    EXPECT_EQ(config_switch(nullptr, 1), 1);
    EXPECT_EQ(config_switch(nullptr, 0), 0);
}

// Reading stops at the first character that is no digit, and text without leading digits gives 0.
// Values out of range stop at the nearest limit: 2147483648 gives 2147483647 instead of wrapping
// to a negative number.
TEST(ConfigValues, IntegerSaturates) {
    struct {
        const char* text;
        int32_t value;
    } cases[] = {{"42", 42},
                 {"-7", -7},
                 {"+5", 5},
                 {"12abc", 12},
                 {"abc", 0},
                 {"", 0},
                 {"-", 0},
                 {"2147483647", 2147483647},
                 {"2147483648", std::numeric_limits<int32_t>::max()},
                 {"-2147483649", std::numeric_limits<int32_t>::min()},
                 {"99999999999999999999999", std::numeric_limits<int32_t>::max()}};
    for (auto c : cases) EXPECT_EQ(config_integer(c.text), c.value) << c.text;
}

// Only lower-case suffixes multiply, so 16K is plain 16. With two letters a single one counts and
// they are not combined: g wins over k and m, and k wins over m, so 1kg is 2^30 and 1mk is 1024.
// The product saturates as well as the digits: 9000000000000 fits in 64 bits, but times 2^30 it is
// about 9.7e21, beyond the limit of about 9.2e18.
TEST(ConfigValues, SizeSuffixesAndSaturation) {
    struct {
        const char* text;
        int64_t value;
    } cases[] = {{"2k", 2048},
                 {"16K", 16},
                 {"1m", 1048576},
                 {"1M", 1},
                 {"3g", 3221225472LL},
                 {"1mk", 1024},
                 {"1kg", 1073741824LL},
                 {"1gm", 1073741824LL},
                 {"-5k", -5120},
                 {"k", 0},
                 {"512", 512},
                 {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                 {"99999999999999999999g", std::numeric_limits<int64_t>::max()},
                 {"9000000000000g", std::numeric_limits<int64_t>::max()},
                 {"-9000000000000g", std::numeric_limits<int64_t>::min()}};
    for (auto c : cases) EXPECT_EQ(config_size(c.text), c.value) << c.text;
}

// Seconds are multiplied by 10^9. An unsigned 64-bit result holds about 18.4 billion seconds, so
// 20 billion must give the maximum; a wrapped product would be a much shorter interval.
TEST(ConfigValues, ReloadIntervalDoesNotWrap) {
    EXPECT_EQ(config_reload_interval_ns(60), 60000000000ull);
    EXPECT_EQ(config_reload_interval_ns(1048576), 1048576000000000ull);
    EXPECT_EQ(config_reload_interval_ns(20000000000ull), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(config_reload_interval_ns(std::numeric_limits<uint64_t>::max()),
              std::numeric_limits<uint64_t>::max());
}

TEST(ConfigValues, EnvOrDefault) {
    setenv("VEXA_TEST_ID", "app-1_B", 1);
    // The result is a heap copy that the caller frees, also when it is the default.
    char* v = config_env_or_default("VEXA_TEST_ID", "-1");
    EXPECT_STREQ(v, "app-1_B");
    free(v);
    setenv("VEXA_TEST_ID", "../etc", 1);
    v = config_env_or_default("VEXA_TEST_ID", "-1");
    EXPECT_STREQ(v, "-1") << "unacceptable characters fall back to the default";
    free(v);
    setenv("VEXA_TEST_ID", "", 1);
    EXPECT_EQ(config_env_or_default("VEXA_TEST_ID", nullptr), nullptr);
    // An empty default counts as none, so the result is null and not an empty string.
    EXPECT_EQ(config_env_or_default("VEXA_TEST_ID", ""), nullptr);
    unsetenv("VEXA_TEST_ID");
    v = config_env_or_default("VEXA_TEST_ID", "dflt");
    EXPECT_STREQ(v, "dflt");
    free(v);
    // Without a variable name the default is not used either.
    EXPECT_EQ(config_env_or_default("", "x"), nullptr);
    EXPECT_EQ(config_env_or_default(nullptr, "x"), nullptr);
}

TEST_F(IniFile, AbsentKeysTakeTheTableDefaults) {
    // An unusual number, so that the check below can tell a kept value from a table default.
    settings_.file_buffer_size = 7777;
    read_all("");
    EXPECT_EQ(settings_.enable_segfault_handling, 0);
    EXPECT_EQ(settings_.path_to_debug_v1, nullptr);
    EXPECT_STREQ(settings_.malware_dir_path, "/opt/zentrix/tavrin/dangerlist/");
    EXPECT_EQ(settings_.send_on_shutdown, 0);
    EXPECT_EQ(settings_.report_on_kill, 0);
    EXPECT_EQ(settings_.filter_messages, 1);
    EXPECT_EQ(settings_.filter_messages_skip, 10);
    EXPECT_EQ(settings_.old_write_intercept, 1);
    EXPECT_EQ(settings_.exclude_list, 1);
    EXPECT_EQ(settings_.check_mode, 0);
    EXPECT_EQ(settings_.enabled_group, 0);
    EXPECT_EQ(settings_.send_statistics, 1);
    EXPECT_EQ(settings_.send_statistics_method, kStatsMethodSampled);
    // The flag follows send_statistics, whose default is on. The absent method key leaves the flag
    // as it is.
    EXPECT_EQ(settings_.statistics_flag, 1) << "send_statistics on, also when absent";
    EXPECT_STREQ(settings_.path_to_debug_stats, "/opt/zentrix/lib/stat.sock");
    EXPECT_EQ(settings_.skip_anyop_number, 0);
    EXPECT_EQ(settings_.file_buffer_size, 7777) << "absent keeps the value it had";
    EXPECT_STREQ(settings_.path_to_log_new, "sock:/opt/zentrix/lib/tavrin.sock");
    EXPECT_EQ(settings_.buffer_size, 0);
    EXPECT_EQ(settings_.connect_timeout, 0);
    EXPECT_STREQ(settings_.path_to_db_log, "sock:/opt/zentrix/lib/tavrin-db.sock");
    EXPECT_EQ(settings_.path_to_monitoring_socket, nullptr);
    EXPECT_EQ(settings_.queue_hash_whitelist_all, 0);
    EXPECT_EQ(settings_.stream_data_scan, 0);
    EXPECT_EQ(settings_.db_sql_scan, 0);
    EXPECT_EQ(settings_.db_sql_capture_bytes, 8192);
    EXPECT_EQ(settings_.use_application_id, 0);
    EXPECT_EQ(settings_.mw_scanner_socket, nullptr);
    EXPECT_EQ(settings_.block_post_data_size, 16384);
    EXPECT_EQ(settings_.config_reload_sec, 60u);
    EXPECT_EQ(settings_.memory_limit_ratio, 0.0);
    EXPECT_EQ(settings_.use_zend_observer, 1);
    EXPECT_EQ(settings_.startup_report_sending, 1);
    EXPECT_EQ(settings_.hash_lookup_host, nullptr) << "no lookup without a host";
    EXPECT_EQ(settings_.hash_lookup_proxy, nullptr) << "no proxy unless the file names one";
    EXPECT_EQ(settings_.documentation_link_host, nullptr);
}

// One key, one written value, the value it yields at request start.
struct BoundCase {
    const char* key;
    const char* value;
    // Wide enough for the saturated reload interval, the largest value in the table.
    int64_t expected;
};

// Finds the field for a key name and widens it, so one test body can serve the whole table. A new
// numeric key in the table needs a branch here; without one the test fails by name instead of
// comparing with a silent 0.
int64_t numeric_setting(const ModuleSettings& s, const std::string& key) {
    if (key == "filter_messages_skip") return s.filter_messages_skip;
    if (key == "skip_anyop_number") return s.skip_anyop_number;
    if (key == "file_buffer_size") return s.file_buffer_size;
    if (key == "db_sql_capture_bytes") return s.db_sql_capture_bytes;
    if (key == "block_post_data_size") return s.block_post_data_size;
    if (key == "config_reload_sec") return static_cast<int64_t>(s.config_reload_sec);
    if (key == "check_mode") return s.check_mode;
    if (key == "enabled_group") return s.enabled_group;
    if (key == "buffer_size") return s.buffer_size;
    if (key == "connect_timeout") return s.connect_timeout;
    if (key == "enable_segfault_handling") return s.enable_segfault_handling;
    if (key == "send_on_shutdown") return s.send_on_shutdown;
    if (key == "report_on_kill") return s.report_on_kill;
    if (key == "filter_messages") return s.filter_messages;
    if (key == "old_write_intercept") return s.old_write_intercept;
    if (key == "exclude_list") return s.exclude_list;
    if (key == "queue_hash_whitelist_all") return s.queue_hash_whitelist_all;
    if (key == "stream_data_scan") return s.stream_data_scan;
    if (key == "db_sql_scan") return s.db_sql_scan;
    if (key == "use_application_id") return s.use_application_id;
    if (key == "use_zend_observer") return s.use_zend_observer;
    if (key == "startup_report_sending") return s.startup_report_sending;
    if (key == "send_statistics") return s.send_statistics;
    ADD_FAILURE() << "unknown key " << key;
    return 0;
}

class KeyBounds : public IniFile, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(KeyBounds, Yields) {
    const BoundCase& c = GetParam();
    // Gives file_buffer_size a known earlier value: the row with -1 expects 5120 because a
    // negative size leaves the setting unchanged.
    settings_.file_buffer_size = 5120;
    read_all(std::string(c.key) + "=" + c.value + "\n");
    EXPECT_EQ(numeric_setting(settings_, c.key), c.expected) << c.key << "=" << c.value;
}

// Rows sit on both sides of each limit, and out-of-range values are not treated alike.
// filter_messages_skip below 6 becomes 10, and a negative skip_anyop_number becomes 11 although
// the absent key gives 0. db_sql_capture_bytes is clamped to 0 through 8192, while
// block_post_data_size outside 1 through 16384 becomes 16384, so 0 gives the largest size. A
// negative config_reload_sec gives 60, but 0 stays 0.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyBounds,
    ::testing::Values(
        BoundCase{"filter_messages_skip", "5", 10}, BoundCase{"filter_messages_skip", "6", 6},
        BoundCase{"filter_messages_skip", "-3", 10}, BoundCase{"skip_anyop_number", "-1", 11},
        BoundCase{"skip_anyop_number", "0", 0}, BoundCase{"skip_anyop_number", "7", 7},
        BoundCase{"file_buffer_size", "8k", 8192}, BoundCase{"file_buffer_size", "-1", 5120},
        BoundCase{"file_buffer_size", "0", 0}, BoundCase{"file_buffer_size", "x", 0},
        BoundCase{"db_sql_capture_bytes", "100", 100}, BoundCase{"db_sql_capture_bytes", "8193", 8192},
        BoundCase{"db_sql_capture_bytes", "-1", 0}, BoundCase{"db_sql_capture_bytes", "0", 0},
        BoundCase{"block_post_data_size", " 2k ", 2048}, BoundCase{"block_post_data_size", "16k", 16384},
        BoundCase{"block_post_data_size", "0", 16384}, BoundCase{"block_post_data_size", "-5", 16384},
        BoundCase{"block_post_data_size", "20000", 16384}, BoundCase{"block_post_data_size", "100", 100},
        BoundCase{"config_reload_sec", "1m", 1048576}, BoundCase{"config_reload_sec", "-4", 60},
        BoundCase{"config_reload_sec", "0", 0},
        BoundCase{"config_reload_sec", "99999999999999999999g", std::numeric_limits<int64_t>::max()},
        BoundCase{"check_mode", "3", 3}, BoundCase{"enabled_group", "-2", -2},
        BoundCase{"buffer_size", "65536", 65536}, BoundCase{"connect_timeout", "250", 250},
        BoundCase{"enable_segfault_handling", "TRUE", 1}, BoundCase{"enable_segfault_handling", "yes", 0},
        BoundCase{"send_on_shutdown", "on", 1}, BoundCase{"report_on_kill", "True", 1},
        BoundCase{"filter_messages", "off", 0}, BoundCase{"old_write_intercept", "1", 0},
        BoundCase{"exclude_list", "no", 0}, BoundCase{"queue_hash_whitelist_all", "ON", 1},
        BoundCase{"stream_data_scan", "true", 1}, BoundCase{"db_sql_scan", "on", 1},
        BoundCase{"use_application_id", "on", 1}, BoundCase{"use_zend_observer", "off", 0},
        BoundCase{"startup_report_sending", "false", 0}, BoundCase{"send_statistics", "on", 1}));

TEST_F(IniFile, SameKeyTwiceKeepsTheSecond) {
    read_all("block_post_data_size = 2k\nblock_post_data_size=300\n");
    EXPECT_EQ(settings_.block_post_data_size, 300);
}

TEST_F(IniFile, MemoryLimitRatio) {
    struct {
        const char* value;
        double expected;
    } cases[] = {{"1.5", 0}, {"1", 1}, {"0.25", 0.25}, {"-0.1", 0}, {"nan", 0}, {"inf", 0}, {"x", 0}};
    for (auto c : cases) {
        read_all(std::string("memory_limit_ratio=") + c.value + "\n");
        EXPECT_EQ(settings_.memory_limit_ratio, c.expected) << c.value;
    }
}

TEST_F(IniFile, TextSettings) {
    read_all(
        "path_to_debug_v1=/tmp/dbg\nmalware_dir_path=/srv/dl/\npath_to_debug_stats=/s.sock\n"
        "path_to_log_new=stderr\npath_to_db_log=\npath_to_monitoring_socket=/m.sock\n"
        "mw_scanner_socket=/scan.sock\nhash_lookup_host=hashes.test:8443\n"
        "hash_lookup_proxy=http://proxy.test:3128\ndocumentation_link_host=docs.test\n");
    EXPECT_STREQ(settings_.path_to_debug_v1, "/tmp/dbg");
    EXPECT_STREQ(settings_.malware_dir_path, "/srv/dl/");
    EXPECT_STREQ(settings_.path_to_debug_stats, "/s.sock");
    EXPECT_STREQ(settings_.path_to_log_new, "stderr");
    // A key written without a value gives an empty string, not the default path that an absent key
    // gives.
    EXPECT_STREQ(settings_.path_to_db_log, "");
    EXPECT_STREQ(settings_.path_to_monitoring_socket, "/m.sock");
    EXPECT_STREQ(settings_.mw_scanner_socket, "/scan.sock");
    EXPECT_STREQ(settings_.hash_lookup_host, "hashes.test:8443");
    EXPECT_STREQ(settings_.hash_lookup_proxy, "http://proxy.test:3128");
    EXPECT_STREQ(settings_.documentation_link_host, "docs.test");
}

TEST(DocumentationLink, HostThenTheFixedPathOrNothing) {
    char link[96];
    // The returned length leaves out the terminator: 8 for the scheme, 9 for the host and 53 for
    // the path make 70.
    EXPECT_EQ(documentation_link("docs.test", link, sizeof link), 70u);
    EXPECT_STREQ(link, "https://docs.test/dashboard/#move-file-to-ignore-list-ignore-all-rules");
    // The long host has 35 characters, so the link would need 8 + 35 + 53 = 96 plus a terminator,
    // one byte more than the buffer holds. The result is then empty, just as for a null or empty
    // host.
    for (const char* host : {static_cast<const char*>(nullptr), "", "a-host-name-long-enough-to-cut.test"}) {
        EXPECT_EQ(documentation_link(host, link, sizeof link), 0u) << (host ? host : "null");
        EXPECT_STREQ(link, "") << "a cut link would lead elsewhere";
    }
}

struct MethodCase {
    const char* line;  // null: key absent
    int32_t method;
    // Set before the reading, so that a row can show whether the method changes the flag or leaves
    // it alone.
    int flag_before;
    int flag_after;
};

class StatisticsMethod : public IniFile, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(StatisticsMethod, MethodAndFlag) {
    const MethodCase& c = GetParam();
    settings_.statistics_flag = c.flag_before;
    // Statistics are switched off here because send_statistics=on would set the flag itself and
    // hide the effect of the method.
    read_all(std::string("send_statistics=off\n") + (c.line ? c.line : "") + "\n");
    EXPECT_EQ(settings_.send_statistics_method, c.method) << (c.line ? c.line : "(absent)");
    EXPECT_EQ(settings_.statistics_flag, c.flag_after) << (c.line ? c.line : "(absent)");
}

// The first four rows start with the opposite flag to prove that a recognised method sets it: off
// and clickhouse clear it, the two nornd forms raise it. Method names compare with case, so
// Clickhouse and OFF are unknown, and like an absent key they give the sampled method and leave
// the flag as it was.
INSTANTIATE_TEST_SUITE_P(
    Table, StatisticsMethod,
    ::testing::Values(MethodCase{"send_statistics_method=off", kStatsMethodOff, 1, 0},
                      MethodCase{"send_statistics_method=clickhouse", kStatsMethodSampled, 1, 0},
                      MethodCase{"send_statistics_method=clickhouse_nornd", kStatsMethodEvery, 0, 1},
                      MethodCase{"send_statistics_method=file_nornd", kStatsMethodTextFile, 0, 1},
                      MethodCase{"send_statistics_method=Clickhouse", kStatsMethodSampled, 1, 1},
                      MethodCase{"send_statistics_method=OFF", kStatsMethodSampled, 0, 0},
                      MethodCase{nullptr, kStatsMethodSampled, 1, 1}));

TEST_F(IniFile, SendStatisticsOnSetsTheFlag) {
    // Starts cleared, so the 1 can only come from this reading.
    settings_.statistics_flag = 0;
    read_all("send_statistics=on\n");
    EXPECT_EQ(settings_.statistics_flag, 1);
}

TEST_F(IniFile, ApplicationIds) {
    setenv("APPLICATION_ID", "shop_7", 1);
    setenv("APPLICATION_INSTANCE_ID", "bad/id", 1);
    read_all("use_application_id=on\n");
    EXPECT_STREQ(ids_.application_id, "shop_7");
    // The slash makes the instance id unacceptable, and it has no fallback, whereas a missing
    // application id becomes "-1" below.
    EXPECT_EQ(ids_.instance_id, nullptr);
    unsetenv("APPLICATION_ID");
    read_all("use_application_id=on\n");
    EXPECT_STREQ(ids_.application_id, "-1");
    // Switching the key off also drops the id left by the earlier reading.
    read_all("use_application_id=off\n");
    EXPECT_EQ(ids_.application_id, nullptr);
    unsetenv("APPLICATION_INSTANCE_ID");
}

TEST_F(IniFile, ModuleStartTakesItsKeys) {
    write(
        "use_zend_observer=off\nold_write_intercept=no\nblock_post_data_size=16k\n"
        "config_reload_sec=1m\ncheck_mode=3\nwrap_popen=off\nwrap_socket_transports=true\n");
    // The start keys are taken from the loaded map, so the load has to come first.
    config_load(path_.c_str());
    module_settings_take_start_keys(&settings_, &ids_);
    EXPECT_EQ(settings_.use_zend_observer, 0);
    EXPECT_EQ(settings_.old_write_intercept_at_start, 0);
    EXPECT_EQ(settings_.wrap_popen, 0) << "the stream hooks are installed at module start";
    EXPECT_EQ(settings_.wrap_socket_transports, 1);
    // The size suffix counts for this key even at module start: read as a plain integer, 16k would
    // give 16.
    EXPECT_EQ(settings_.block_post_data_size, 16384);
    // The m is ignored here, while the same text read at request start gives 1048576.
    EXPECT_EQ(settings_.config_reload_sec, 1u) << "a plain integer at module start";
    EXPECT_EQ(settings_.check_mode, 0) << "other keys wait for the first request";
    write("config_reload_sec=-9\n");
    config_load(path_.c_str());
    // Start keys missing from the new file return to their defaults instead of keeping the values
    // of the first call.
    module_settings_take_start_keys(&settings_, &ids_);
    EXPECT_EQ(settings_.config_reload_sec, 60u);
    EXPECT_EQ(settings_.use_zend_observer, 1);
    EXPECT_EQ(settings_.wrap_popen, 1) << "popen's pipes are guarded while the stream hooks are";
    EXPECT_EQ(settings_.wrap_socket_transports, 0) << "sockets are left alone unless asked for";
}

// Effects on parts wired in through the hooks, recorded here.
struct Recorded {
    std::vector<std::string> calls;
    std::vector<std::string> warnings;
    // The kind the event hook reports: 2 stands for a socket and 1 for a file. Only with a socket
    // is a database socket expected.
    int event_kind = 2;
    int db_socket = 0;
};
// Global because the hook lambdas capture nothing and have no other place to record into.
Recorded g_recorded;

ModuleSettingsHooks recording_hooks() {
    ModuleSettingsHooks hooks{};
    hooks.choose_event_destination = [](const char* v) {
        g_recorded.calls.push_back(std::string("event:") + v);
        // Read at call time, so a test can change the answer between readings without building new
        // hooks.
        return g_recorded.event_kind;
    };
    hooks.choose_db_destination = [](const char* v) {
        g_recorded.calls.push_back(std::string("db:") + v);
        return g_recorded.db_socket;
    };
    hooks.dangerlist_open = [](const char* v) { g_recorded.calls.push_back(std::string("danger:") + v); };
    hooks.admin_regex_set_enabled = [](int f) { g_recorded.calls.push_back("regex:" + std::to_string(f)); };
    hooks.warning = [](const char* m) { g_recorded.warnings.emplace_back(m); };
    return hooks;
}

TEST_F(IniFile, EffectsInOrderAndTheDbSqlScanWarningOncePerProcess) {
    ModuleSettingsHooks hooks = recording_hooks();
    // Clears what an earlier run in this process recorded, since the object outlives the fixture.
    g_recorded = Recorded{};
    read_all("malware_dir_path=/dl\nexclude_list=off\npath_to_log_new=sock:/a\npath_to_db_log=/b\n", &hooks);
    EXPECT_EQ(g_recorded.calls,
              (std::vector<std::string>{"danger:/dl", "regex:0", "event:sock:/a", "db:/b"}));
    EXPECT_TRUE(g_recorded.warnings.empty()) << "db_sql_scan off";

    // A file destination needs no database socket.
    g_recorded.event_kind = 1;
    read_all("db_sql_scan=on\npath_to_db_log=/b\n", &hooks);
    EXPECT_TRUE(g_recorded.warnings.empty());
    // A database socket present: no warning either.
    g_recorded.event_kind = 2;
    g_recorded.db_socket = 1;
    read_all("db_sql_scan=on\n", &hooks);
    EXPECT_TRUE(g_recorded.warnings.empty());

    // Now all three conditions hold: scanning on, events going to a socket and no database socket.
    g_recorded.db_socket = 0;
    read_all("db_sql_scan=on\npath_to_db_log=\n", &hooks);
    ASSERT_EQ(g_recorded.warnings.size(), 1u);
    EXPECT_EQ(g_recorded.warnings[0],
              "vexa: db_sql_scan is enabled but path_to_db_log is not a sock: socket; DB-malware "
              "(rule 127510) detections are skipped. Set path_to_db_log=sock:<path>.");
    // The same reading again adds no second entry, so repeated requests do not flood the log.
    read_all("db_sql_scan=on\npath_to_db_log=\n", &hooks);
    EXPECT_EQ(g_recorded.warnings.size(), 1u) << "once per process";
}

}  // namespace
