// Replays a fuzz target without libFuzzer: every file of its seed corpus, then a fixed,
// bounded set of mutations of each (bit flips, cuts, interesting 64-bit values), so every
// normal test run exercises the reader on hostile input.
// Usage: replay [--mutations=N] CORPUS_DIR...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// The fuzz target linked into this program supplies this function; main calls it through run,
// first with a seed as it is and then with the variants from mutate_and_run. A single Rng with a
// fixed start value is handed through the whole replay, so the same sorted seeds and count give
// the same inputs again. Adding or removing a seed therefore changes the mutations of the seeds
// sorted after it. Target results are not looked at: a bad input shows itself by ending the
// process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr long kDefaultMutationsPerSeed = 2000;
constexpr std::string_view kMutationsFlag = "--mutations=";

// An xorshift64* generator. The state must start nonzero, because shifts and xors of 0 stay 0 and
// next would then return 0 for good.
struct Rng {
    uint64_t state;
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    // Returns a number from 0 to n - 1, and 0 for n == 0, which avoids a division by zero.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

// Like libFuzzer, never a null pointer, even for an empty input (targets memcpy from it).
void run(const std::vector<uint8_t>& input) {
    static const uint8_t kNoBytes = 0;
    LLVMFuzzerTestOneInput(input.empty() ? &kNoBytes : input.data(), input.size());
}

void mutate_and_run(const std::vector<uint8_t>& seed, Rng& rng) {
    std::vector<uint8_t> input = seed;
    const uint64_t size = seed.size();
    // For sizes below 8 the subtractions can wrap, but the table is only read once size >= 8 is
    // known. The last value, multiplied by 16 in 64 bits, wraps round to 16, which catches a
    // length check that multiplies without looking for overflow.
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
            // The new length runs from 0 to size, so a cut can empty the input or leave it whole.
            input.resize(rng.below(size + 1));
            break;
        case 2:
            if (size >= 8) {
                // Header fields and pointer entries sit at the start: favour it.
                uint64_t limit = rng.below(2) == 0 ? std::min<uint64_t>(size - 7, 64) : size - 7;
                uint64_t value = interesting[rng.below(std::size(interesting))];
                // at is at most size - 8, so eight bytes fit. With size 100 the limit is 64 or 93,
                // and the highest at, 92, fills bytes 92 to 99.
                uint64_t at = rng.below(limit);
                // Lowest byte first: 68 is written as 0x44 followed by seven zero bytes.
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
    long mutations = kDefaultMutationsPerSeed;
    std::vector<std::filesystem::path> seeds;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        // substr stops at the end of a shorter argument, which then simply compares unequal.
        if (arg.substr(0, kMutationsFlag.size()) == kMutationsFlag) {
            char* end = nullptr;
            mutations = std::strtol(argv[i] + kMutationsFlag.size(), &end, 10);
            // Trailing text or a negative count is refused; 0 is valid and replays the seeds
            // alone.
            if (*end != 0 || mutations < 0) {
                std::fprintf(stderr, "bad mutation count: %s\n", argv[i]);
                return 2;
            }
            continue;
        }
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i], error)) {
            if (entry.is_regular_file()) seeds.push_back(entry.path());
        }
        if (error) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[i], error.message().c_str());
            return 2;
        }
    }
    // Directory order is unspecified, so sorting is what makes a seed meet the same generator
    // state on each run.
    std::sort(seeds.begin(), seeds.end());
    if (seeds.empty()) {
        std::fprintf(stderr, "usage: %s [--mutations=N] CORPUS_DIR... (with at least one seed)\n", argv[0]);
        return 2;
    }
    Rng rng{0x9E3779B97F4A7C15ull};
    for (const auto& path : seeds) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> seed(std::istreambuf_iterator<char>(in), {});
        run(seed);
        for (long i = 0; i < mutations; i++) mutate_and_run(seed, rng);
    }
    std::printf("replayed %zu seeds, %ld mutations each\n", seeds.size(), mutations);
    return 0;
}
