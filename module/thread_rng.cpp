/*
 * Draws per-thread sampling decisions from a 64-bit state, where zero means not yet seeded. A
 * thread that skipped the seeding at start seeds itself on its first draw; after that a draw only
 * steps the state and makes no system call. The pick reduces an output to yes or no.
 */
#include "module/thread_rng.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <ctime>

namespace {

constexpr uint64_t kMultiplier = 0x2545F4914F6CDD1DULL;
constexpr uint64_t kStartSeedForZero = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kLateSeedForZero = 0x03F721DFFE39B342ULL;

thread_local uint64_t t_state = 0;

}  // namespace

uint64_t thread_rng_step(uint64_t* state) {
    uint64_t x = *state;
    // Each shift-xor is invertible, so a non-zero state cannot become zero; a zero one would stay
    // zero.
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * kMultiplier;
}

uint64_t thread_rng_seed_value() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, &seed, sizeof seed);
        close(fd);
        if (n == static_cast<ssize_t>(sizeof seed)) return seed;
    }
    return (static_cast<uint64_t>(time(nullptr)) << 32) ^ (static_cast<uint64_t>(getpid()) << 16) ^
           reinterpret_cast<uintptr_t>(&t_state);
}

void thread_rng_seed() {
    uint64_t seed = thread_rng_seed_value();
    t_state = seed != 0 ? seed : kStartSeedForZero;
}

int thread_rng_next(uint64_t* out) {
    if (t_state == 0) {
        uint64_t seed = thread_rng_seed_value();
        if (seed == 0) {
            // This draw is skipped, but the stored constant lets the next one step normally.
            t_state = kLateSeedForZero;
            return 0;
        }
        t_state = seed;
    }
    *out = thread_rng_step(&t_state);
    return 1;
}

int thread_rng_pick() {
    uint64_t value = 0;
    if (!thread_rng_next(&value)) return 0;
    return value % kThreadRngPickModulus == kThreadRngPickValue ? 1 : 0;
}
