// Replays a fuzz target without libFuzzer: every file of the seed corpus, then a fixed,
// bounded set of mutations of each (bit flips, cuts, interesting 64-bit values), so every
// normal test run exercises the reader on hostile input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this main. C linkage gives it the name libFuzzer calls,
// so one target can serve both drivers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr int kMutationsPerSeed = 20000;

// An xorshift64* generator. The state must start nonzero: from 0 each shift and xor gives 0 again,
// and so would every draw.
struct Rng {
    uint64_t state;
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    // Yields 0 to n - 1. An n of 0 gives 0 without a division by zero and without advancing the
    // state.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

// The return value is ignored, so a target can report a failure only by ending the process.
void run(const std::vector<uint8_t>& input) {
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

// Works on a copy of the seed, so mutations do not pile up, while the shared generator moves on
// and makes each call differ.
void mutate_and_run(const std::vector<uint8_t>& seed, Rng& rng) {
    std::vector<uint8_t> input = seed;
    const uint64_t size = seed.size();
    // For short seeds size - 7 and size - 8 wrap around, but the table is used only from 8 bytes
    // up. The last entry is 2^60 + 1, which times 16 wraps to 16 in 64 bits.
    const uint64_t interesting[] = {0,
                                    1,
                                    28,
                                    67,
                                    68,
                                    size,
                                    size - 7,
                                    size - 8,
                                    size + 1,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    UINT64_MAX,
                                    UINT64_MAX / 16 + 2};
    switch (rng.below(4)) {
        case 0:
            if (size != 0) input[rng.below(size)] ^= static_cast<uint8_t>(1u << rng.below(8));
            break;
        case 1:
            // The new length runs from 0 to size, so both the empty input and the uncut seed can
            // occur.
            input.resize(rng.below(size + 1));
            break;
        case 2:
            // Eight bytes must fit behind the start position. With 100 bytes the limit is 64 or
            // 93, so the highest start is 92 and the last byte written is 99.
            if (size >= 8) {
                // Header fields and pointer entries sit at the start: favour it.
                uint64_t limit = rng.below(2) == 0 ? std::min<uint64_t>(size - 7, 64) : size - 7;
                uint64_t value = interesting[rng.below(std::size(interesting))];
                uint64_t at = rng.below(limit);
                // Stores the value with its lowest byte first, whatever the byte order of the
                // host.
                for (int i = 0; i < 8; i++) input[at + i] = static_cast<uint8_t>(value >> (8 * i));
            }
            break;
        default:
            for (int i = 0; i < 3 && size != 0; i++)
                input[rng.below(size)] = static_cast<uint8_t>(rng.next());
            break;
    }
    run(input);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.is_regular_file()) seeds.push_back(entry.path());
    }
    // Directory order is unspecified, and all seeds draw from one generator. Sorting makes a run
    // repeatable, though a new seed file changes the mutations of those sorted after it.
    std::sort(seeds.begin(), seeds.end());
    // An empty corpus is a failure, as the run would otherwise pass without testing anything.
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds in %s\n", argv[1]);
        return 2;
    }
    Rng rng{0x9E3779B97F4A7C15ull};
    for (const auto& path : seeds) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> seed(std::istreambuf_iterator<char>(in), {});
        // The unchanged seed goes first, so a failure on it is not mistaken for the effect of a
        // mutation.
        run(seed);
        for (int i = 0; i < kMutationsPerSeed; i++) mutate_and_run(seed, rng);
    }
    std::printf("replayed %zu seeds, %d mutations each\n", seeds.size(), kMutationsPerSeed);
    return 0;
}
