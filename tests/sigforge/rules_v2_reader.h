// Test-only reader of `.rules.v2`: maps a file, walks it record by record and collects
// every broken invariant of the format, so tests can check what the compiler wrote and
// scan its Hyperscan images in place.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sigforge::testing {

struct RuleView {
    uint64_t offset = 0;
    int32_t id = 0;
    int32_t action = 0;
    int32_t level = 0;
    uint64_t group = 0;
    std::string description;
    uint64_t description_offset = 0;
    std::set<unsigned> bits;
};

struct FalsePositiveView {
    uint64_t offset = 0;
    int32_t index = 0;
    std::set<unsigned> bits;
};

struct FunctionView {
    uint64_t offset = 0;
    std::string name;
    uint8_t letter = 0;
    uint64_t extra = 0;
    uint64_t detect = 0, args = 0, script = 0, op_name = 0, op_content = 0;  // image offsets
    std::vector<uint64_t> fps;
    std::vector<uint64_t> rules;
};

struct GroupView {
    int32_t id = 0;
    int32_t app_name_id = 0;
    int32_t enabled = 0;
    std::string name;
};

struct ExtraIndexView {
    uint64_t offset = 0;
    int32_t target = 0;
    uint64_t study = 0;
    uint64_t study_size = 0;
    uint64_t pattern_size = 0;
};

class RulesV2File {
  public:
    explicit RulesV2File(const std::string& path);
    ~RulesV2File();
    RulesV2File(const RulesV2File&) = delete;
    RulesV2File& operator=(const RulesV2File&) = delete;

    // Every invariant that does not hold, in words; empty for a sound file.
    const std::vector<std::string>& problems() const { return problems_; }

    int32_t id = 0;
    int32_t words = 0;  // W
    int32_t extra = 0;  // E
    std::set<unsigned> initial_bits;
    std::vector<uint8_t> letter_table;
    uint64_t rinit = 0, fopen = 0, exclude_hs = 0, black_hs = 0;
    std::vector<uint64_t> listed_functions;  // header list
    std::map<uint64_t, FunctionView> functions;
    std::map<uint64_t, RuleView> rules;
    std::map<uint64_t, FalsePositiveView> fps;
    std::map<uint64_t, GroupView> groups;
    std::vector<ExtraIndexView> extra_indexes;
    std::vector<uint64_t> images;

    const FunctionView* Function(const std::string& name) const;
    const RuleView* Rule(int32_t rule_id) const;

    // Pattern ids the image at `offset` reports for `input`, scanned in place.
    std::set<unsigned> Scan(uint64_t image, std::string_view input) const;
    // Whether extra index k's confirmation matches `input` as the module runs it
    // (anchored, no start optimisation, its stored study data).
    bool Confirm(size_t k, std::string_view input) const;

  private:
    bool InFile(uint64_t offset, uint64_t size) const;
    uint64_t U64(uint64_t offset) const;
    int32_t I32(uint64_t offset) const;
    std::string Text(uint64_t offset, const char* what);
    std::set<unsigned> Bits(uint64_t offset, const char* what);
    void Problem(const std::string& text) { problems_.push_back(text); }
    void Cover(uint64_t offset, uint64_t size);
    void ReadFunction(uint64_t offset);
    void ReadRule(uint64_t offset);
    void ReadFalsePositive(uint64_t offset);
    void CheckImage(uint64_t offset, const char* what);

    const uint8_t* base_ = nullptr;
    uint64_t size_ = 0;
    uint64_t covered_end_ = 0;
    std::set<uint64_t> image_set_;
    std::vector<std::string> problems_;
};

bool IsNone(uint64_t offset);

}  // namespace sigforge::testing
