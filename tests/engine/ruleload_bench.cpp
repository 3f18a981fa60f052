// Speed of what runs per hooked call (trace push, white-list id test) and of a rule-set
// load from a mapped `.rules.v2`, which runs at every process start.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/call_trace.h"
#include "engine/rules_load.h"
#include "engine/rules_whitelist.h"
#include "tests/support/rules_v2_builder.h"
#include "tests/engine/ruleload_test_support.h"

namespace {

// Pushing is constant time; the text moves at most once per ~1,500 pushes at the cap.
void BM_CallTracePush(benchmark::State& state) {
    CallTrace trace;
    call_trace_init_buffer(&trace, sizeof trace, 0);
    char letter = 'a';
    for (auto _ : state) {
        call_trace_push_to(&trace, letter);
        letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
    }
    benchmark::DoNotOptimize(call_trace_text_of(&trace));
}
BENCHMARK(BM_CallTracePush);

void BM_WhitelistIdTest(benchmark::State& state) {
    StrMap map{};
    rules_whitelist_load(&map, fixture_path("whitelist/v4_mixed_truncated_tail.bin").c_str());
    const void* entry = *static_cast<void* const*>(strmap_get(&map, "/q.php"));
    uint32_t id = 0;
    for (auto _ : state) benchmark::DoNotOptimize(rules_whitelist_entry_has_id(entry, id++ % 64));
    rules_whitelist_free(&map);
}
BENCHMARK(BM_WhitelistIdTest);

void BM_RulesV2Load(benchmark::State& state) {
    TempDataDir data;
    test_builders::DatabaseDef def;
    for (int i = 0; i < 200; ++i)
        add_function(def, "function_" + std::to_string(i), 'a', 0x4, i % 10 == 0 ? "a\\|b" : "", {i});
    write_bytes(data.file(".rules.v2"), test_builders::build_rules_v2(def));
    for (auto _ : state) benchmark::DoNotOptimize(rules_load_from(data.dir().c_str(), nullptr));
    rules_unload();
}
BENCHMARK(BM_RulesV2Load)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
