// Cost of the reporting paths: one hash-database lookup (hit and miss), one event
// message with a typical environment, one crash frame.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "module/event_messages.h"
#include "module/hashdb/hdb.h"
#include "tests/module/fake_event_sources.h"
#include "tests/support/temp_dir.h"

namespace {

// Measures hash database lookups against a file built for the run, and the building of event and
// crash frames from fake sources. Database writes its generated records to a temporary file and
// opens it, all before the timed loop starts. The lookup benchmarks then query it, while the two
// message benchmarks need only the installed fake sources.
struct Database {
    test_support::TempDir dir;
    std::string path = dir.path("tv_v1.hdb");
    hdb_t* db = nullptr;
    std::vector<hdb_record_t> records;
    explicit Database(size_t n) {
        std::mt19937_64 rng(1);
        // The constant seed gives the same keys in each run, and setting the lowest bit keeps a
        // hash from being zero.
        for (size_t i = 0; i < n; ++i) records.push_back(hdb_record_t{rng() | 1, 0, 12, 1});
        // Pointers are collected only after the records are complete, since growth of the vector
        // would move them.
        std::vector<hdb_record_t*> p;
        for (auto& r : records) p.push_back(&r);
        p.push_back(nullptr);
        hdb_write(CMPH_BDZ, p.data(), n, path.c_str(), nullptr, nullptr);
        db = hdb_open(path.c_str());
    }
    ~Database() { hdb_close(db); }
};

void BM_HdbLookupHit(benchmark::State& state) {
    Database d(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hdb_lookup(d.db, &d.records[i]));
        i = (i + 1) % d.records.size();
    }
}
BENCHMARK(BM_HdbLookupHit)->Arg(1000)->Arg(1000000);

void BM_HdbLookupMiss(benchmark::State& state) {
    Database d(static_cast<size_t>(state.range(0)));
    hdb_record_t key{0, 0, 12, 0};
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (auto _ : state) {
        // Stepping by an odd constant, modulo 2^64, gives a new key each time without a random
        // generator's cost in the loop. A chance match with a stored key is possible but very
        // rare.
        key.hash = h += 0x9e3779b97f4a7c15ull;
        benchmark::DoNotOptimize(hdb_lookup(d.db, &key));
    }
}
BENCHMARK(BM_HdbLookupMiss)->Arg(1000000);

void BM_BuildEventMessage(benchmark::State& state) {
    install_fake_sources();
    for (int i = 0; i < 20; ++i)
        fake_state().env.push_back("HTTP_VAR_" + std::to_string(i) + "=" + std::string(40, 'v'));
    fake_state().args = {"PHPFP_A=/var/www/upload/x.php", "PHPFP_B=w"};
    RecognizerResult result{
        1, kRecognizerCommon, 11001, kActionBlock, "Write of PHP code", "Common recognizer", 0};
    EventRecord rec{};
    rec.result = &result;
    rec.queue_version = kQueueVersion;
    rec.scheme = "";
    rec.script = "/var/www/index.php";
    rec.queue_string = "c|b|d|";
    rec.function_name = "file_put_contents";
    for (auto _ : state) {
        size_t length = 0;
        unsigned char* frame = build_event_message(&rec, &length);
        benchmark::DoNotOptimize(frame);
        // The frame belongs to the caller, so its release is part of the measured time.
        free(frame);
    }
    event_sources_install(nullptr);
}
BENCHMARK(BM_BuildEventMessage);

void BM_BuildCrashMessage(benchmark::State& state) {
    install_fake_sources();
    RecognizerResult result{0, kRecognizerSegfault, 0, 0, "", "Segfault recognizer", 0};
    CrashEventRecord crash{"1.2.3.4", &result, 3, "/www/x.php", nullptr, nullptr};
    const char* extra[] = {"backtrace=vexa_a|vexa_b|", "PHPE_PHP_VERSION=8.5.7", "segfault=1"};
    unsigned char out[kCrashFrameRoom];
    // The count 3 must match the number of entries in extra. The frame goes into a reused stack
    // buffer, so there is nothing to free.
    for (auto _ : state) benchmark::DoNotOptimize(build_crash_message(&crash, extra, 3, out, sizeof out));
    event_sources_install(nullptr);
}
BENCHMARK(BM_BuildCrashMessage);

}  // namespace

BENCHMARK_MAIN();
