// Timing tables: home slots, probing, a full table and the process counters.
#include <gtest/gtest.h>

#include <set>

#include "engine/timing.h"

namespace {

// Drives the process-wide timing tables and counters through their plain function calls. The
// fixture turns both flags on and empties the tables before a test, then turns the flags off, so
// entries don't carry over into the next test. A typical case takes a start time, adds ids to a
// table and reads the slots back by cursor or by position. Ids come back in order of first
// insertion, whatever slot they hash to. The packet and connection counters are tested without the
// fixture.
class Timing : public ::testing::Test {
  protected:
    void SetUp() override {
        timing_enable(1, 1);
        timing_reset();
    }
    void TearDown() override { timing_enable(0, 0); }
};

// Pins the id-to-slot mapping to fixed numbers, so a change of the hash fails here even where the
// tables would still work.
TEST(TimingHomeSlot, Examples) {
    struct {
        uint32_t id, slot;
    } cases[] = {{1, 386}, {301, 174}, {802, 679}, {11001, 586}, {127510, 914}};
    for (auto c : cases) EXPECT_EQ(timing_home_slot(c.id), c.slot) << c.id;
}

TEST_F(Timing, OffChangesNothing) {
    timing_enable(1, 0);
    uint64_t start = 0;
    // While timing is off the add still returns 1 though it stores nothing; 0 is the answer of a
    // full table.
    EXPECT_EQ(timing_add_rule(5, start), 1);
    uint32_t cursor = 0;
    EXPECT_EQ(timing_rules_next(&cursor), nullptr);
    // The flags go back on before counting, so the 0 cannot come merely from reading while timing
    // is off.
    timing_enable(1, 1);
    EXPECT_EQ(timing_rules_count(), 0u);
    timing_enable(0, 1);
    EXPECT_EQ(timing_enabled(), 0);
}

// The hooked-call path asks timing_on instead of timing_enabled: both must follow the flags.
TEST_F(Timing, OnWithBothFlagsOnly) {
    // The last row shows that a nonzero flag counts as set and that the answer is exactly 1: a
    // bitwise and of 2 and 7 would give 2.
    const int flags[][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {2, 7, 1}};
    for (const auto& f : flags) {
        timing_enable(f[0], f[1]);
        EXPECT_EQ(timing_on(), f[2]) << f[0] << "," << f[1];
        EXPECT_EQ(timing_enabled(), f[2]) << f[0] << "," << f[1];
    }
}

TEST_F(Timing, AccumulatesInInsertionOrder) {
    uint64_t start;
    timing_start(&start);
    EXPECT_EQ(timing_add_rule(301, start), 1);
    EXPECT_EQ(timing_add_rule(1, start), 1);
    // The second add of 301 goes into the slot it already holds, so three adds leave a count of 2
    // and 301 stays first.
    EXPECT_EQ(timing_add_rule(301, start), 1);
    EXPECT_EQ(timing_rules_count(), 2u);
    uint32_t cursor = 0;
    const TimingSlot* first = timing_rules_next(&cursor);
    const TimingSlot* second = timing_rules_next(&cursor);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, 301u);
    EXPECT_EQ(second->id, 1u);
    EXPECT_EQ(timing_rules_next(&cursor), nullptr);
    EXPECT_EQ(timing_rules_next(nullptr), nullptr);
    EXPECT_EQ(timing_rules_at(1), second);
    EXPECT_EQ(timing_rules_at(2), nullptr);
    EXPECT_EQ(timing_points_count(), 0u) << "tables are separate";
    EXPECT_EQ(timing_add_point(802, start), 1);
    EXPECT_EQ(timing_points_at(0)->id, 802u);
}

TEST_F(Timing, SameHomeSlotProbesOnAndWraps) {
    // Find ids sharing a home slot near the end so the probe wraps past 1023.
    std::vector<uint32_t> at1023;
    for (uint32_t id = 1; at1023.size() < 2 && id < 5000000; ++id)
        if (timing_home_slot(id) == 1023) at1023.push_back(id);
    ASSERT_EQ(at1023.size(), 2u);
    uint64_t start;
    timing_start(&start);
    ASSERT_EQ(timing_add_rule(at1023[0], start), 1);
    ASSERT_EQ(timing_add_rule(at1023[1], start), 1);
    EXPECT_EQ(timing_rules_count(), 2u);
    EXPECT_EQ(timing_rules_at(0)->id, at1023[0]);
    EXPECT_EQ(timing_rules_at(1)->id, at1023[1]);
    // The second lies in the next free slot, which wraps to slot 0.
    EXPECT_EQ(timing_rules_at(1) - timing_rules_at(0), -1023);
}

TEST_F(Timing, FullTableRefusesNewAndHeldIds) {
    uint64_t start;
    timing_start(&start);
    for (uint32_t id = 1; id <= 1024; ++id) ASSERT_EQ(timing_add_rule(id, start), 1) << id;
    EXPECT_EQ(timing_rules_count(), 1024u);
    std::set<uint32_t> ids;
    for (int32_t i = 0; i < 1024; ++i) ids.insert(timing_rules_at(i)->id);
    EXPECT_EQ(ids.size(), 1024u);
    uint64_t before = timing_rules_at(0)->nanos;
    EXPECT_EQ(timing_add_rule(1025, start), 0);
    // A full table refuses id 1 too, although it is already held, and its time must stay as it
    // was.
    EXPECT_EQ(timing_add_rule(1, start), 0);
    EXPECT_EQ(timing_rules_at(0)->nanos, before);
    timing_reset();
    EXPECT_EQ(timing_rules_count(), 0u);
}

TEST_F(Timing, SumsAndElapsed) {
    uint64_t start;
    timing_now(&start);
    uint64_t mark = start;
    // The call moves mark up to the current time and adds the step. The sum was just reset, so it
    // must equal mark - start.
    timing_add_module_time(&mark);
    EXPECT_GE(mark, start);
    EXPECT_EQ(timing_module_time(), mark - start);
    timing_add_total_time(&start);
    EXPECT_GT(timing_total_time(), 0u);
    uint64_t now;
    timing_now(&now);
    // An unsigned subtraction would wrap to a huge time here, so a start later than now must give
    // 0.
    EXPECT_EQ(timing_elapsed(now + 1000000000ull), 0u) << "a start in the future";
}

TEST(StatsCounters, RequestAndTotalPackets) {
    // Nothing resets these counters beforehand, so the checks are relative to the values read
    // here.
    uint64_t requests = stats_request_begin();
    uint64_t total = stats_packets(1);
    EXPECT_EQ(stats_count_packet(), total + 1);
    EXPECT_EQ(stats_packets(0), 1u);
    EXPECT_EQ(stats_requests(), requests);
    EXPECT_EQ(stats_request_begin(), requests + 1);
    EXPECT_EQ(stats_packets(0), 0u);
    EXPECT_EQ(stats_packets(1), total + 1);
    stats_connections_reset();
    EXPECT_EQ(stats_count_connection(), 1u);
    EXPECT_EQ(stats_connections(), 1u);
}

}  // namespace
