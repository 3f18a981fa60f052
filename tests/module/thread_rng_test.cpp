// The per-thread generator: the xorshift64* step against values worked out by hand
// (shifts 12, 25, 27; multiplier 0x2545F4914F6CDD1D) and the one-in-100 pick.
#include <gtest/gtest.h>

#include <thread>

#include "module/thread_rng.h"

// From state 1 the right shifts by 12 and 27 bring in nothing and the left shift by 25 sets bit
// 25, so the first new state is 0x2000001.
TEST(ThreadRng, StepsFromSeedOne) {
    struct Step {
        uint64_t state;
        uint64_t output;
    };
    const Step kSteps[] = {
        {0x2000001ULL, 0x47e4ce4b896cdd1dULL},
        {0x4004000802801ULL, 0xabcfa6a8e079651dULL},
        {0xd004003202803ULL, 0xb9d10d8feb731f57ULL},
    };
    uint64_t state = 1;
    for (const Step& step : kSteps) {
        EXPECT_EQ(thread_rng_step(&state), step.output);
        EXPECT_EQ(state, step.state);
    }
}

TEST(ThreadRng, PicksAboutOneInHundred) {
    thread_rng_seed();
    int picked = 0;
    for (int i = 0; i < 100000; ++i) picked += thread_rng_pick();
    // The mean is 1000 picks and the standard deviation about 31, so a fair generator stays well
    // inside these bounds.
    EXPECT_GT(picked, 700);
    EXPECT_LT(picked, 1300);
}

TEST(ThreadRng, UnseededThreadSeedsItself) {
    uint64_t value = 0;
    int drew = 0;
    // A new thread has no state of its own yet; join ends it before drew and value are read.
    std::thread([&] { drew = thread_rng_next(&value); }).join();
    EXPECT_EQ(drew, 1);
    EXPECT_NE(value, 0u);
}
