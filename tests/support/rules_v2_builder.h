#pragma once
// The one `.rules.v2` builder of the tests: lays a file out as the rule compiler does
// (named offsets and sizes of formats/rules_v2_layout.h, stores through byte_io.h) with
// Hyperscan databases compiled for this machine, and knobs that damage the result.
#include <hs/hs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/rules_v2_view.h"
#include "formats/rules_v2_layout.h"

namespace test_builders {

struct HsPatternDef {
    std::string expression;
    unsigned id;  // condition bit, or E + k for a prefiltered expression
    bool prefilter = false;
};

struct RuleDef {
    int32_t id;
    int32_t action = RULES_V2_ACTION_BLOCK;
    int32_t level = 0;
    int group = -1;  // index into groups, -1 for none
    std::string description;
    std::vector<unsigned> bits;
};

struct FpDef {
    int32_t index;
    std::vector<unsigned> bits;
};

struct GroupDef {
    int32_t id;
    int32_t enabled;
    std::string name;
};

struct ExtraDef {
    int32_t target;
    std::string expression;  // compiled with PCRE, no options
};

struct FunctionDef {
    std::string name;
    char letter = 0;
    uint64_t extra = 0;  // bits 2-6 are added for the databases given
    std::vector<HsPatternDef> detect, args, script, file_op_name, file_op_content;
    std::vector<int> fps;    // indexes into fps
    std::vector<int> rules;  // indexes into rules
};

struct DatabaseDef {
    int32_t id = 1;
    int32_t bit_extra = 64;               // E
    std::vector<unsigned> extra_initial;  // beyond 1, 8, 9, 12 and every FP index
    std::vector<ExtraDef> extras;
    std::vector<HsPatternDef> exclude_list, black_list;
    std::vector<GroupDef> groups;
    std::vector<RuleDef> rules;
    std::vector<FpDef> fps;
    std::vector<FunctionDef> functions;
    int rinit = -1;  // index into functions
    int fopen = -1;

    // Damage, for the readers' checks. W written to the header (0: the W that E needs;
    // the bit sets are laid out with the W written).
    int32_t bit_words = 0;
    uint64_t magic = RULES_V2_MAGIC;
    uint64_t version = RULES_V2_VERSION;
    // Every database image gets byte `hs_patch_offset` XOR `hs_patch_xor` (-1: none).
    // Offset 16 is the platform word, 11 the high byte of the recorded length.
    int hs_patch_offset = -1;
    uint8_t hs_patch_xor = 0;
};

// Adds rule records and a function that lists them: rules `ids` (action block, description
// "rule <id>"), one false-positive record of bit `fp_index` when >= 0, a call-trace database
// of `detect` when not empty. Returns the function's index.
int add_function(DatabaseDef& def, const std::string& name, char letter, uint64_t extra,
                 const std::string& detect, const std::vector<int32_t>& ids, int32_t fp_index = -1);

// The file's bytes; throws when a pattern does not compile.
std::vector<uint8_t> build_rules_v2(const DatabaseDef& def);

// A built file in 64-byte aligned memory with its view and a scratch for its databases.
class BuiltRulesV2 {
  public:
    explicit BuiltRulesV2(const DatabaseDef& def);
    ~BuiltRulesV2();
    BuiltRulesV2(const BuiltRulesV2&) = delete;
    BuiltRulesV2& operator=(const BuiltRulesV2&) = delete;

    const RulesV2File* file() const { return &file_; }
    hs_scratch_t* scratch() const { return scratch_; }
    // Function record i of the def.
    const uint8_t* function(int i) const;
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    uint8_t* mapped_ = nullptr;
    RulesV2File file_{};
    hs_scratch_t* scratch_ = nullptr;
    std::vector<uint64_t> function_offsets_;
};

// Writes the image to a file (for the loader-driven tests and the benchmarks).
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace test_builders
