#pragma once
// The one older-storage builder of the tests: rule records laid out with the offsets of
// formats/storage_records.h, with absolute addresses and PCRE patterns compiled here, in
// process memory or in a storage region; and the storage files (`.rules`, per-script
// `.srule`, `autorules.slist`) written from two regions at different addresses, as
// rulepack writes them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_builders {

struct ConditionDef {
    int32_t kind = 0;  // 1 prefix text, 2 regular expression
    std::string text;
};

struct FpListDef {
    std::string file;                      // script file name entry ("***" for any script)
    std::vector<std::string> expressions;  // "A..." entries exclude the empty trace only
};

struct StoredRuleDef {
    int64_t id = 0;
    std::string description = "rule";
    int32_t trace_test = 2;  // 0 regex, 1 prefix, 2 first letter
    std::string detection;   // regex (0) or prefix (1)
    char trace_letter = 0;
    bool detection_fails = false;  // regex stored with a failed compile status
    int32_t no_fp_check = 0;
    ConditionDef check_buf, file_op_name, file_op_content;
    std::string check_ext;
    int32_t script_ext_kind = 0;
    std::string script_ext;
    int32_t check_mail = 0;
    int32_t level = 5;
    int32_t group_id = 1;
    std::vector<std::string> funcnames;
    int32_t action = 4;
    int32_t check_block = 0;
    std::vector<std::string> danger_files;
    std::vector<FpListDef> fp_lists;
    int32_t target = 0;
};

struct StoredGroupDef {
    int32_t id;
    int32_t enabled;
    std::vector<int> rules;  // indexes into the rule list
};

struct RcePatternDef {
    std::string expression;
    bool log_only = false;
};

// What the root holds beside the rules: the maps of the function list, the argument
// patterns and the rule-set version.
struct RootListsDef {
    int64_t version = 0;
    std::vector<std::pair<std::string, std::string>> functions;  // name -> category text
    std::vector<std::string> write_loggers;
    std::vector<std::string> black_urls;
    std::vector<RcePatternDef> rce_patterns;
};

// Owns every record it builds; addresses stay valid for its lifetime.
class StorageBuilder {
  public:
    // Records go on the heap, or into an initialised storage region when one is given.
    explicit StorageBuilder(void* region = nullptr);
    ~StorageBuilder();
    // Rule records linked in list order; returns the first.
    void* rules(const std::vector<StoredRuleDef>& defs);
    void* rule_at(int i) const { return rules_.at(static_cast<size_t>(i)); }
    // Root with the groups over the rules built last, a global exception set and an
    // exclusion set of file names.
    void* root(const std::vector<StoredGroupDef>& groups, const std::vector<FpListDef>& global_fps,
               const std::vector<std::string>& exclusions);
    // Fills the root's function maps, argument patterns and version.
    void root_lists(void* root, const RootListsDef& lists);

  private:
    uint8_t* alloc(size_t size);
    const char* text(const std::string& s);
    void pattern(const std::string& expression, void* record, size_t code_at, size_t code_size_at,
                 size_t study_at, size_t study_size_at);
    void fill_fp_set(void* at, const std::vector<FpListDef>& lists);
    void fill_suffix_set(void* at, const std::vector<std::string>& entries);
    void fill_condition(void* at, const ConditionDef& def);
    void map_put(void* header, const std::string& key, const void* value, size_t length);
    void* region_;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    std::vector<void*> rules_;
    std::vector<void*> suffix_sets_;
    std::vector<void*> heap_maps_;
};

// One build step on an initialised region; must do the same operations whatever the
// region's address.
using RegionBuild = std::function<void(void* region)>;

// Writes the storage file `path` from two builds at different addresses; true when written.
bool write_test_storage(const std::string& path, const RegionBuild& build);

// A whole older rule set: a StorageRoot at root pointer 0 with the lists, and one rule with
// a call-trace expression "^e\\|" for each id. Without a root: a region with no root pointers.
struct RuleSetDef : RootListsDef {
    bool with_root = true;
    std::vector<int64_t> rule_ids;
};
RegionBuild rule_storage_build(const RuleSetDef& def);
// The per-script index: root pointer 0 is a map of script path (or "*") to the base name
// of its storage; `with_root` false leaves the root pointer out.
RegionBuild script_index_build(const std::vector<std::pair<std::string, std::string>>& entries,
                               bool with_root = true);
// Per-script rules with these ids and nothing else: root pointer 0 is the first rule.
RegionBuild script_rules_build(const std::vector<int64_t>& ids);

// Files written from builds like these; they throw when the file is not written.
// Per-script rules: root pointer 0 is the first rule.
void write_rule_storage(const std::string& path, const std::vector<StoredRuleDef>& rules);
// A whole older rule storage file: the rules, their groups, the global exception set and
// the exclusion set under a StorageRoot at root pointer 0.
void write_rule_set_storage(const std::string& path, const std::vector<StoredRuleDef>& rules,
                            const std::vector<StoredGroupDef>& groups,
                            const std::vector<FpListDef>& global_fps,
                            const std::vector<std::string>& exclusions);
void write_script_index(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace test_builders
