// Speed of the per-call helpers: suffix-set search, timing slots, the mapped-page probe.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/address_probe.h"
#include "engine/suffix_set.h"
#include "engine/timing.h"

namespace {

// The set is filled before the timed loop, so the figures cover matching alone. Each pass times
// one hit and one miss together.
void BM_SuffixSetMatch(benchmark::State& state) {
    SuffixSet set{};
    uint32_t n = static_cast<uint32_t>(state.range(0));
    suffix_set_init(&set, n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        std::string entry = "file" + std::to_string(i * 7919u) + ".php";
        suffix_set_insert(&set, entry.data(), static_cast<uint32_t>(entry.size()));
    }
    // Entry n / 2 was inserted by the loop above, so this path ends with a stored name, while the
    // directories before it are not part of the entry.
    std::string hit = "/var/www/site/file" + std::to_string(7919u * (n / 2)) + ".php";
    std::string miss = "/var/www/site/wp-content/uploads/2024/05/image-1024x768.jpg";
    for (auto _ : state) {
        benchmark::DoNotOptimize(suffix_set_match(&set, hit.data(), static_cast<uint32_t>(hit.size())));
        benchmark::DoNotOptimize(suffix_set_match(&set, miss.data(), static_cast<uint32_t>(miss.size())));
    }
    suffix_set_free(&set);
}
BENCHMARK(BM_SuffixSetMatch)->Arg(16)->Arg(1024)->Arg(65536);

void BM_TimingAddRule(benchmark::State& state) {
    timing_enable(1, 1);
    timing_reset();
    uint64_t start;
    timing_start(&start);
    uint32_t id = 0;
    // Ids run from 1 to 900 and then repeat, so after the first 900 passes the benchmark times
    // additions to ids already seen.
    for (auto _ : state) benchmark::DoNotOptimize(timing_add_rule(1 + (id++ % 900), start));
    timing_enable(0, 0);
}
BENCHMARK(BM_TimingAddRule);

void BM_IsAddressMapped(benchmark::State& state) {
    // The address of a live local variable is mapped, so this times the positive answer.
    int local = 0;
    for (auto _ : state) benchmark::DoNotOptimize(is_address_mapped(&local));
}
BENCHMARK(BM_IsAddressMapped);

}  // namespace

BENCHMARK_MAIN();
