// One evaluation of a hooked call against a function with rules: a 1 KB argument that
// no pattern matches, and the same argument with a match near its end.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/call_args.h"
#include "engine/current_script.h"
#include "engine/rules_v1_match.h"
#include "engine/rules_v2_match.h"
#include "tests/support/rules_v2_builder.h"
#include "tests/support/storage_builder.h"

namespace {

using namespace test_builders;

// Argument pattern i sets bit 16 + i. With 16 patterns that is bits 16 to 31, and the trace
// pattern takes the next one, 32.
constexpr unsigned kFirstPatternBit = 16;
const char* const kArgumentPatterns[] = {
    "eval\\s*\\(",      "base64_decode\\s*\\(",
    "gzinflate\\s*\\(", "str_rot13\\s*\\(",
    "assert\\s*\\(",    "create_function",
    "preg_replace.*/e", "\\$_(GET|POST|REQUEST)\\[",
    "passthru\\s*\\(",  "shell_exec\\s*\\(",
    "proc_open\\s*\\(", "popen\\s*\\(",
    "system\\s*\\(",    "`[^`]+`",
    "php://input",      "data:text/plain;base64",
};
constexpr int kPatternCount = sizeof kArgumentPatterns / sizeof kArgumentPatterns[0];

// Builds one function with 16 argument patterns and a rule for each. A rule names two bits, its
// own pattern's and the trace's. The trace pattern matches in both runs, so the argument decides
// whether a rule is found.
DatabaseDef bench_def() {
    DatabaseDef s;
    s.bit_extra = 64;
    s.groups = {{1, 1, "default"}};
    FunctionDef f;
    f.name = "exec";
    f.letter = 'e';
    f.detect = {{"^e\\|", kFirstPatternBit + kPatternCount}};
    for (int i = 0; i < kPatternCount; ++i) {
        f.args.push_back({kArgumentPatterns[i], kFirstPatternBit + i});
        s.rules.push_back({1000 + i,
                           1,
                           5,
                           0,
                           "argument pattern",
                           {kFirstPatternBit + i, kFirstPatternBit + kPatternCount}});
        // The function refers to rules by their index in s.rules, not by the id 1000 + i.
        f.rules.push_back(i);
    }
    s.functions = {f};
    return s;
}

// The replacement is as long as the 12 characters it covers, so both variants are 1024 bytes and
// differ just at offsets 1000 to 1011. A call argument slot keeps this length uncut.
std::string argument(bool with_match) {
    std::string text;
    while (text.size() < 1024) text += "lorem ipsum dolor sit amet consectetur adipiscing elit ";
    text.resize(1024);
    if (with_match) text.replace(1000, 12, "eval($code);");
    return text;
}

// Building the database, storing the argument and setting the script happen once, outside the
// timed loop. Argument and script are shared state, so they are set here and not taken over from
// an earlier benchmark.
void evaluate_v2(benchmark::State& state, bool with_match) {
    BuiltRulesV2 built(bench_def());
    std::string arg = argument(with_match);
    call_arg_reset();
    call_arg_add(arg.data(), static_cast<int32_t>(arg.size()));
    rules_set_current_script("/var/www/site/index.php", nullptr, 1);
    // The newest call comes first, so the leading e is the exec call under evaluation and
    // satisfies the trace pattern.
    std::string trace = "e|f|g|";
    RecognizerResult r{};
    for (auto _ : state) {
        rules_v2_evaluate_in(built.file(), built.scratch(), &r, built.function(0), trace.data(),
                             static_cast<int>(trace.size()), 4, 0);
        benchmark::DoNotOptimize(r);
    }
    // Checks the last result, so a setup that finds nothing, or finds too much, is reported as an
    // error instead of a misleading time.
    if (r.found != (with_match ? 1 : 0)) state.SkipWithError("unexpected result");
}

// The same patterns, argument and trace through the other rule format, so that the two sets of
// times can be compared.
void evaluate_v1(benchmark::State& state, bool with_match) {
    StorageBuilder storage;
    std::vector<StoredRuleDef> rules;
    std::vector<int> all;
    for (int i = 0; i < kPatternCount; ++i) {
        StoredRuleDef r;
        r.id = 1000 + i;
        r.trace_letter = 'e';
        r.check_buf = {2, kArgumentPatterns[i]};
        rules.push_back(r);
        all.push_back(i);
    }
    storage.rules(rules);
    // The root is built by the local storage object and stays installed for the whole loop, so
    // storage has to outlive it.
    rules_v1_use_root(storage.root({{1, 1, all}}, {}, {}));
    std::string arg = argument(with_match);
    call_arg_reset();
    call_arg_add(arg.data(), static_cast<int32_t>(arg.size()));
    rules_set_current_script("/var/www/site/index.php", nullptr, 1);
    std::string trace = "e|f|g|";
    RecognizerResult r{};
    for (auto _ : state) {
        rules_v1_evaluate(&r, "exec", trace.data(), static_cast<int>(trace.size()), 4, 0);
        benchmark::DoNotOptimize(r);
    }
    // Uninstalls the root before storage is destroyed on return; otherwise the matcher would keep
    // a pointer into released memory.
    rules_v1_use_root(nullptr);
    if (r.found != (with_match ? 1 : 0)) state.SkipWithError("unexpected result");
}

// The flag chooses the argument and is also the expected outcome that the check after the loop
// compares with.
BENCHMARK_CAPTURE(evaluate_v2, arg_1k_no_match, false);
BENCHMARK_CAPTURE(evaluate_v2, arg_1k_match, true);
BENCHMARK_CAPTURE(evaluate_v1, arg_1k_no_match, false);
BENCHMARK_CAPTURE(evaluate_v1, arg_1k_match, true);

}  // namespace

BENCHMARK_MAIN();
